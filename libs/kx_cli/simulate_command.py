"""kx simulate gnss: a u-blox receiver on a pseudo-terminal, the way gpsfake
serves a capture, for `kx gps --port ...` or an application to read.

It uses the simulated devices of the source checkout (simulated_devices/),
which the wheel does not carry.
"""
import os
import sys
import time

from libs.kx_cli.errors import PROBLEM, CommandError, _argument_type

DEFAULT_WIRE_BAUD = 115200  # room for 10 solutions a second with the other traffic of a capture
# A solution at least every 100 s, at most every millisecond: the pace is
# kept by sleeping, which takes no longer waits.
MIN_RATE, MAX_RATE = 0.01, 1000.0
# A receiver sends its solution this long after the moment it describes.
HOST_CLOCK_LAG = 0.05
solution_rate = _argument_type("solution_rate", float, lambda v: MIN_RATE <= v <= MAX_RATE,
                               "%%r is not a rate between %g and %g a second" % (MIN_RATE, MAX_RATE))


def add_parsers(commands):
    simulate = commands.add_parser("simulate", help="simulated devices for trying kx and applications "
                                                    "without hardware (from the source checkout)")
    devices = simulate.add_subparsers(dest="device", metavar="DEVICE")
    devices.required = True
    gnss = devices.add_parser(
        "gnss", help="a u-blox receiver on a pseudo-terminal; prints its path, runs until Ctrl-C",
        description="Starts the simulated receiver on a pseudo-terminal and prints the path to open as its "
                    "port (the first line on standard output), then serves a capture or the demo's drive, "
                    "over and over, until Ctrl-C.")
    served = gnss.add_mutually_exclusive_group()
    served.add_argument("--replay", metavar="FILE.ubx",
                        help="serve a capture of a receiver's output, one solution (NAV-PVT and what follows "
                             "it) at a time, e.g. tests/data/ubx/receiver-capture-mixed.ubx")
    served.add_argument("--drive", action="store_true",
                        help="serve a drive through town at 20 m/s with turns, a known path (the default; "
                             "simulated_devices.gnss_drive.Course gives its true position at any time)")
    gnss.add_argument("--rate", type=solution_rate, default=None, metavar="HZ",
                      help="solutions a second, 0.01 to 1000 (default: 10 for the drive, whose fixes are "
                           "1/HZ s apart in its own time; 1 for a capture, as receivers send)")
    gnss.add_argument("--host-clock", action="store_true",
                      help="the drive's time is this host's UTC clock, as a receiver's is the true one: a fix "
                           "for every 1/HZ s of it, sent %g s after its moment, at "
                           "simulated_devices.gnss_drive.Course(start=HOST_CLOCK).position(POSIX seconds); "
                           "frames stamped with the host's time then line up with the fixes" % HOST_CLOCK_LAG)
    gnss.add_argument("--utc-offset", type=float, default=0.0, metavar="SECONDS",
                      help="with --host-clock: the receiver's UTC is the host's clock plus SECONDS (a host "
                           "clock that is wrong by -SECONDS), for trying what sets the clock from it")
    gnss.add_argument("--baud", type=int, default=DEFAULT_WIRE_BAUD, metavar="N",
                      help="pace of the simulated wire in baud (default: %d); a pseudo-terminal "
                           "takes any rate the reader sets" % DEFAULT_WIRE_BAUD)
    gnss.set_defaults(run=simulate_gnss_command)


def _simulated_devices():
    try:
        from simulated_devices import gnss_drive, ubx_receiver
    except ImportError as error:
        raise CommandError("kx simulate needs simulated_devices/ of the source checkout, which the wheel "
                           "does not carry (%s); run it from the checkout" % error, PROBLEM)
    return gnss_drive, ubx_receiver


def _capture_pieces(path, ubx_receiver):
    if not os.path.isfile(path):
        raise CommandError("capture %r is not a file" % path)
    with open(path, "rb") as capture:
        pieces = ubx_receiver.epochs(capture.read())
    if not pieces:
        raise CommandError("capture %r is empty" % path)
    return pieces


def _drive_laps(gnss_drive, rate):
    """The town loop at 20 m/s, corners as arcs, lap after lap: a fix every
    1/rate s of the course's own time, which starts 2026-05-14 09:30 UTC."""
    return gnss_drive.Course().frames(rate)


def _capture_laps(pieces):
    while True:
        for piece in pieces:
            yield piece


def simulate_gnss_command(args):
    if args.baud < 1:
        raise CommandError("--baud must be above 0, not %d" % args.baud)
    gnss_drive, ubx_receiver = _simulated_devices()
    if args.replay is not None and args.host_clock:
        raise CommandError("--host-clock is for the drive, not a --replay")
    if args.utc_offset and not args.host_clock:
        raise CommandError("--utc-offset needs --host-clock")
    if not abs(args.utc_offset) < 1e9:
        raise CommandError("--utc-offset %r is not a number of seconds within 1e9" % args.utc_offset)
    if args.replay is not None:
        pieces = _capture_pieces(args.replay, ubx_receiver)
        source, rate = _capture_laps(pieces), args.rate or 1.0
        what = "capture %s (%d solutions)" % (args.replay, len(pieces))
    else:
        rate = args.rate or float(gnss_drive.Drive().rate_hz)
        source, what = _drive_laps(gnss_drive, rate), "the drive through town at 20 m/s"
        if args.host_clock:
            source, what = None, what + " on this host's clock"
            if args.utc_offset:
                what += " %+g s" % args.utc_offset
    receiver = ubx_receiver.SimulatedReceiver(baudrate=args.baud)
    try:
        print(receiver.port)
        sys.stdout.flush()
        sys.stderr.write("kx simulate gnss: serving %s at %g solutions a second on %s; Ctrl-C ends\n" % (
            what, rate, receiver.port))
        sys.stderr.flush()
        if source is None:
            _serve_on_host_clock(receiver, gnss_drive.Course(start=gnss_drive.HOST_CLOCK), rate, args.utc_offset)
        else:
            _serve(receiver, source, rate)
    finally:
        receiver.close()


def _serve_on_host_clock(receiver, course, rate, utc_offset=0.0):
    """The fix of each moment k/rate of the receiver's UTC clock (the host's
    plus `utc_offset`), sent HOST_CLOCK_LAG after it; moments already past by
    more than a second are skipped."""
    epoch = int((time.time() + utc_offset) * rate) + 1
    while True:
        moment = epoch / rate
        delay = moment - utc_offset + HOST_CLOCK_LAG - time.time()
        if delay < -1.0:
            epoch = int((time.time() + utc_offset) * rate) + 1
            continue
        if delay > 0:
            time.sleep(delay)
        transfer = receiver.send(course.solution(moment).frame())
        while not transfer.wait(0.5):
            pass  # Ctrl-C is noticed between the waits
        epoch += 1


def _serve(receiver, source, rate):
    """Sends a piece every 1/rate seconds; a piece the wire cannot carry in
    time delays the next rather than piling up behind it."""
    started = time.monotonic()
    for index, piece in enumerate(source):
        delay = started + index / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        transfer = receiver.send(piece)
        while not transfer.wait(0.5):
            pass  # Ctrl-C is noticed between the waits
        if time.monotonic() - started > (index + 1) / rate + 1.0:
            started = time.monotonic() - (index + 1) / rate  # behind by more than a second: keep pace from now
