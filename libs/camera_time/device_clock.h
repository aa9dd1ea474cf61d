// A camera's own clock on the host's: each frame carries the camera's tick
// counter (counted from the camera's power-up, at its own rate and drift);
// the host knows when it took the frame from the SDK, some unknown delay
// after the exposure.  Pure C++, shared by both camera modules.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace camera_time {

// Maps tick counts to host monotonic seconds.  Delays are only ever
// positive, so the earliest-arriving frames bound the offset from below:
// the estimate is the lower envelope of (camera time, host minus camera
// time) over the last minutes, a line whose slope is the camera clock's
// drift.  A counter that goes backwards or jumps ahead of the host (power
// cycle, USB reset) starts it afresh.
class DeviceClock {
public:
    // The host monotonic time (s) of `ticks`, given the frame was taken at
    // `host_monotonic` and the counter runs at `tick_rate` Hz.
    double map(std::int64_t ticks, double tick_rate, double host_monotonic);

    // How often the counter was seen to reset.
    int restarts() const { return restarts_; }

private:
    struct Point {
        double camera;  // seconds since the first tick seen
        double offset;  // host monotonic minus camera seconds
    };

    void restart(std::int64_t ticks, double tick_rate);
    void fit();
    double offset_at(double camera) const;

    bool started_ = false;
    std::int64_t base_ticks_ = 0;
    std::int64_t last_ticks_ = 0;
    double tick_rate_ = 0;
    std::int64_t bin_ = 0;
    std::deque<Point> minima_;  // the lowest point of each second of camera time
    bool fitted_ = false;
    double slope_ = 0;
    double intercept_ = 0;  // offset at camera time 0
    int restarts_ = 0;
    std::vector<Point> hull_;  // scratch
};

}  // namespace camera_time
