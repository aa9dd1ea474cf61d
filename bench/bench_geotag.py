"""Where was the car when the frame was exposed: the position interpolated
at exposure time (libs.kx_geotag.FixHistory) against today's way, the
newest fix the host sees when it takes the frame.

The simulated receiver drives the town loop at 20 m/s (corners as arcs of
80 m, simulated_devices.gnss_drive.Course) and sends a NAV-PVT every 0.1 s
over a pseudo-terminal, --receiver-delay after the moment it describes (a
receiver computes and sends its solution after the epoch); kx_gps reads
it. The course's clock is the host's wall clock, so that an exposure time
on the host's clock is the UTC to look up (the mapping of camera time to
host time is the cameras' part and not measured here).

Exposures every --every seconds; for each, today's way reads kx_gps's
lat/lon when the frame reaches the host: --delivery-min to --delivery-max
seconds after the exposure (grab, conversion, the host's poll). The
interpolated way asks FixHistory for the position at the exposure time.
Both are compared with the course's true position at the exposure time:
median, 95th percentile and max error in metres, over --seconds of
driving, in --rounds rounds (the spread of the rounds' medians).

    .venv/bin/python bench/bench_geotag.py [--seconds 20] [--rounds 3]

With --recorded, the whole chain instead: simulated cameras (a Basler USB
stand-in and an Allied Vision camera, 30 fps, each with its own counter
drifting by 50 ppm and delivery 1-30 ms after the exposure) run --warm-up
seconds, then the recorder records them and the receiver (the course on the
host's UTC clock, as `kx simulate gnss --drive --host-clock` serves it) for
--seconds, and each recorded frame is placed as `kx export` places it: at
the image's time stamp (the mapped exposure time) against at its log time
(when the recorder saw the frame, today's host-time stamping); both against
the course's position at the frame's true exposure.

    .venv/bin/python bench/bench_geotag.py --recorded [--seconds 20] [--warm-up 10]
"""
import argparse
import datetime
import math
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
os.environ["ROOT_PATH"] = tempfile.mkdtemp(prefix="bench-geotag-")

try:
    import libs.pyubx2  # noqa: E402,F401
except ImportError:  # Python 3.7: no pyubx2 release; the stand-in decodes
    from simulated_devices import ubx_standin  # noqa: E402
    sys.modules["libs.pyubx2"] = ubx_standin
import libs.kx_gps as gps  # noqa: E402
from libs.kx_geotag import FixHistory  # noqa: E402
from simulated_devices.gnss_drive import EARTH_RADIUS_M, Course  # noqa: E402
from simulated_devices.ubx_receiver import SimulatedReceiver  # noqa: E402


def metres(a, b):
    north = math.radians(b[0] - a[0]) * EARTH_RADIUS_M
    east = math.radians(b[1] - a[1]) * EARTH_RADIUS_M * math.cos(math.radians(a[0]))
    return math.hypot(north, east)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def one_round(args, seed):
    rng = random.Random(seed)
    start = time.time() + 1.0
    course = Course(start=datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=start))
    fixes = int(args.seconds * 10)
    today, interpolated, refused = [], [], 0
    devnull = open(os.devnull, "w")
    saved, sys.stdout = sys.stdout, devnull
    with SimulatedReceiver(baudrate=None) as receiver:
        obj = gps.kx_gps(port=receiver.port)
        sys.stdout = saved
        history = FixHistory(obj, seconds=args.seconds + 5).start(0.5)
        try:
            # Fix i describes start + i/10 and goes out receiver-delay later.
            first_send = start + args.receiver_delay
            while time.time() < first_send:
                time.sleep(0.001)
            receiver.stream(10, lambda i: course.solution(i / 10.0).values(), count=fixes)
            exposures = []
            t = start + 1.0
            while t < start + args.seconds - 1.0:
                delivered = t + rng.uniform(args.delivery_min, args.delivery_max)
                while time.time() < delivered:
                    time.sleep(0.0005)
                lat, lon = obj.lat, obj.lon  # today's way: the newest fix when the frame arrives
                exposures.append((t, (lat, lon)))
                t += args.every
            while obj.accepted_seq < fixes and time.time() < start + args.seconds + 30:
                time.sleep(0.05)
            for t, newest in exposures:
                lat, lon, _ = course.position(t - start)
                today.append(metres((lat, lon), newest))
                position = history.position_at(t)
                if position is None:
                    refused += 1
                else:
                    interpolated.append(metres((lat, lon), (position.lat, position.lon)))
        finally:
            history.stop()
            sys.stdout = devnull
            obj.stop()
            obj.t1.join()
            sys.stdout = saved
    devnull.close()
    return today, interpolated, refused, history.dropped


def summary(errors):
    return "median %6.3f   p95 %6.3f   max %6.3f" % (statistics.median(errors), percentile(errors, 0.95),
                                                        max(errors))


def recorded(args):
    """(errors at the mapped exposure time, errors at the log time, mapped
    time errors in s, frames without a position) over the recorded frames."""
    from simulated_devices import allied_vimba, basler_pylon
    from simulated_devices.device_time import DeviceTime
    from simulated_devices.gnss_drive import HOST_CLOCK
    allied_vimba.install()
    import libs.kx_camera_alliedvision as av
    import libs.kx_camera_basler as basler
    from libs.kx_cli.export_command import read_recording
    from libs.kx_geotag import interpolate
    from libs.kx_record import Recorder

    course = Course(start=HOST_CLOCK)
    devnull = open(os.devnull, "w")
    saved, sys.stdout = sys.stdout, devnull
    world = basler_pylon.World()
    basler.pylon = world.activate()
    system = allied_vimba.reset()
    clocks = {"basler/40000001": DeviceTime(tick_rate=1e9, drift=50e-6, uptime=1234.5, seed=1, keep=None),
              "alliedvision/50-0536": DeviceTime(tick_rate=1e9, drift=-50e-6, uptime=99.0, seed=2, keep=None)}
    world.add_camera("40000001", device_class="BaslerUsb", width=64, height=48, fps=30,
                     device_time=clocks["basler/40000001"])
    system.add_camera("50-0536", width=64, height=48, fps=30, device_time=clocks["alliedvision/50-0536"])
    cams = [basler.kx_camera("40000001"), av.kx_camera("50-0536")]
    path = os.path.join(os.environ["ROOT_PATH"], "drive.mcap")
    receiver = SimulatedReceiver(baudrate=None)
    obj = gps.kx_gps(port=receiver.port)
    try:
        # A fix for every 0.1 s of the host's clock, sent receiver-delay after its moment.
        first = math.ceil(time.time() * 10 + 5) / 10.0
        fixes = int((args.warm_up + args.seconds + 5) * 10)
        while time.time() < first + args.receiver_delay:
            time.sleep(0.001)
        receiver.stream(10, lambda i: course.solution(first + i / 10.0).values(), count=fixes)
        time.sleep(args.warm_up)
        recorder = Recorder(path, max_fps=30)
        for cam in cams:
            recorder.add_camera(cam)
        recorder.add_receiver(obj)
        recorder.start()
        time.sleep(args.seconds)
        recorder.stop()
    finally:
        for cam in cams:
            cam.stop()
            cam.t1.join()
        obj.stop()
        obj.t1.join()
        receiver.close()
        sys.stdout = saved
        devnull.close()
    # The host's UTC clock less its monotonic one, for the truth kept on the latter.
    offset = time.time() - time.monotonic()
    fixes, frames, _ = read_recording(path)
    times = [fix.utc for fix in fixes]
    exposure_errors, arrival_errors, mapped, refused = [], [], [], 0
    for camera, frame_id, utc, _, log_time in frames:
        truth = clocks[camera].truth[frame_id] + offset
        lat, lon, _ = course.position(truth)
        at_exposure = interpolate(fixes, utc, times=times)
        at_arrival = interpolate(fixes, log_time / 1e9, times=times)
        if at_exposure is None or at_arrival is None:
            refused += 1
            continue
        mapped.append(abs(utc - truth))
        exposure_errors.append(metres((lat, lon), (at_exposure.lat, at_exposure.lon)))
        arrival_errors.append(metres((lat, lon), (at_arrival.lat, at_arrival.lon)))
    return exposure_errors, arrival_errors, mapped, refused


def main_recorded(args):
    try:
        exposure, arrival, mapped, refused = recorded(args)
        print("recorded and exported, 20 m/s, fixes at 10 Hz sent %.0f ms after their epoch, 2 simulated cameras "
              "at 30 fps (delivery 1-30 ms, 50 ppm drift) after %.0f s of warm-up; %d frames over %.0f s, "
              "%d without a position" % (args.receiver_delay * 1000, args.warm_up, len(exposure), args.seconds,
                                          refused))
        print("  at the log time (when the recorder saw it)  %s   (m)" % summary(arrival))
        print("  at the mapped exposure time (image stamp)   %s   (m)" % summary(exposure))
        print("  mapped exposure time - true exposure        median %6.2f   p95 %6.2f   max %6.2f   (ms)" % (
            statistics.median(mapped) * 1e3, percentile(mapped, 0.95) * 1e3, max(mapped) * 1e3))
    finally:
        shutil.rmtree(os.environ["ROOT_PATH"], ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recorded", action="store_true",
                        help="record simulated cameras and the receiver, and place the recorded frames")
    parser.add_argument("--warm-up", type=float, default=10.0,
                        help="seconds the cameras run before recording (--recorded)")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--every", type=float, default=0.0937, help="seconds between exposures")
    parser.add_argument("--receiver-delay", type=float, default=0.05)
    parser.add_argument("--delivery-min", type=float, default=0.001)
    parser.add_argument("--delivery-max", type=float, default=0.030)
    args = parser.parse_args()
    if args.recorded:
        return main_recorded(args)
    try:
        all_today, all_interpolated, medians = [], [], []
        refused = dropped = 0
        for seed in range(args.rounds):
            today, interpolated, r, d = one_round(args, seed)
            all_today += today
            all_interpolated += interpolated
            refused += r
            dropped += d
            medians.append((statistics.median(today), statistics.median(interpolated)))
        print("position error at exposure time, 20 m/s, fixes at 10 Hz sent %.0f ms after their epoch, frames "
              "reaching the host %.0f-%.0f ms after exposure; %d exposures in %d rounds of %.0f s (m)" % (
                  args.receiver_delay * 1000, args.delivery_min * 1000, args.delivery_max * 1000,
                  len(all_today), args.rounds, args.seconds))
        print("  newest fix when the frame arrives (today)  %s   round medians %.3f-%.3f" % (
            summary(all_today), min(m[0] for m in medians), max(m[0] for m in medians)))
        print("  interpolated at exposure time (FixHistory) %s   round medians %.3f-%.3f" % (
            summary(all_interpolated), min(m[1] for m in medians), max(m[1] for m in medians)))
        print("  ratio of medians %.0fx; %d exposures without a position, %d fixes dropped before a poll" % (
            statistics.median(all_today) / max(statistics.median(all_interpolated), 1e-9), refused, dropped))
    finally:
        shutil.rmtree(os.environ["ROOT_PATH"], ignore_errors=True)


if __name__ == "__main__":
    main()
