#include "device_clock.h"

#include <algorithm>
#include <cmath>

namespace camera_time {

namespace {

// One lowest point per second of camera time, kept for five minutes: the
// drift is fitted over minutes, and a fit costs a pass over 300 points.
const double kBinSeconds = 1.0;
const double kWindowSeconds = 300.0;
// Over a short span the lowest points are too few to tell a crystal's drift
// (tens of ppm) from the spread of the delays: the fitted slope counts in
// full only once the span is well past this.
const double kSlopeSpan = 30.0;
// A slope beyond this is no crystal's drift but a tick rate other than the
// assumed one, and counts in full at once.
const double kWildSlope = 1e-3;
// A frame this far below the envelope did not come early: the counter has
// jumped ahead.
const double kJumpSeconds = 0.1;

}  // namespace

void DeviceClock::restart(std::int64_t ticks, double tick_rate) {
    if (started_) ++restarts_;
    started_ = true;
    base_ticks_ = ticks;
    tick_rate_ = tick_rate;
    minima_.clear();
    fitted_ = false;
}

double DeviceClock::offset_at(double camera) const { return intercept_ + slope_ * camera; }

// The lower envelope: the lower convex hull of the minima, and of it the
// edge over their mean camera time (the line below every point that is
// closest to them all), its slope shrunk towards no drift while the span is
// short; then the lowest line of that slope under every point.
void DeviceClock::fit() {
    hull_.clear();
    double sum = 0;
    for (const Point &p : minima_) {
        sum += p.camera;
        while (hull_.size() >= 2) {
            const Point &a = hull_[hull_.size() - 2];
            const Point &b = hull_.back();
            if ((b.camera - a.camera) * (p.offset - a.offset) - (b.offset - a.offset) * (p.camera - a.camera) <= 0)
                hull_.pop_back();
            else
                break;
        }
        hull_.push_back(p);
    }
    double slope = 0;
    const double span = minima_.back().camera - minima_.front().camera;
    if (hull_.size() >= 2 && span > 0) {
        const double mean = sum / static_cast<double>(minima_.size());
        std::size_t i = 1;
        while (i + 1 < hull_.size() && hull_[i].camera < mean) ++i;
        slope = (hull_[i].offset - hull_[i - 1].offset) / (hull_[i].camera - hull_[i - 1].camera);
        if (std::fabs(slope) < kWildSlope) slope *= span * span / (span * span + kSlopeSpan * kSlopeSpan);
    }
    double intercept = minima_.front().offset - slope * minima_.front().camera;
    for (const Point &p : minima_) intercept = std::min(intercept, p.offset - slope * p.camera);
    slope_ = slope;
    intercept_ = intercept;
    fitted_ = true;
}

double DeviceClock::map(std::int64_t ticks, double tick_rate, double host_monotonic) {
    if (!started_ || ticks < last_ticks_ || tick_rate != tick_rate_) restart(ticks, tick_rate);
    double camera = static_cast<double>(ticks - base_ticks_) / tick_rate_;
    double offset = host_monotonic - camera;
    if (fitted_ && offset < offset_at(camera) - kJumpSeconds) {
        restart(ticks, tick_rate);
        camera = 0;
        offset = host_monotonic;
    }
    last_ticks_ = ticks;

    const auto bin = static_cast<std::int64_t>(std::floor(camera / kBinSeconds));
    bool changed = false;
    if (minima_.empty() || bin != bin_) {
        minima_.push_back({camera, offset});
        bin_ = bin;
        changed = true;
    } else if (offset < minima_.back().offset) {
        minima_.back() = {camera, offset};
        changed = true;
    }
    while (minima_.front().camera < camera - kWindowSeconds) {
        minima_.pop_front();
        changed = true;
    }
    if (changed) fit();
    // Never after the host took the frame: a young estimate's slope, fitted
    // over a second or two, may put the line above a frame that is not the
    // lowest of its second.
    return std::min(host_monotonic, camera + offset_at(camera));
}

}  // namespace camera_time
