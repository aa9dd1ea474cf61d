"""kx timesync: the receiver's time to chrony's SOCK reference clock, for a
box whose receiver no other kx program is reading (kx record and kx serve
take --timesync themselves, since only one program may own the port)."""
import os
import time

from libs.kx_cli.errors import PROBLEM, CommandError, _argument_type, non_negative_number, positive_seconds
from libs.kx_cli.library_output import LibraryOutput

baud_rate = _argument_type("baud_rate", int, lambda v: v > 0, "%r is not a baud rate above 0")


def add_parsers(commands):
    sync = commands.add_parser(
        "timesync", help="set the box's clock from the GNSS receiver through chrony (its SOCK reference clock)",
        description="Reads the receiver and sends each fix whose date and time it marks valid and fully resolved "
                    "to chrony as one sample: the host's time of arrival and the offset to the fix's UTC, less "
                    "the delay estimate of the serial line (--latency, and the frame's time at --baud). chrony "
                    "needs 'refclock SOCK PATH refid GNSS' in its configuration (see the README).")
    sync.add_argument("--gps", metavar="PORT", required=True, help="the GNSS receiver's serial port")
    sync.add_argument("--socket", metavar="PATH", required=True,
                      help="chrony's SOCK reference clock socket, as its refclock line names it")
    add_delay_options(sync)
    sync.add_argument("--seconds", type=positive_seconds, default=None, metavar="N",
                      help="stop after N seconds (default: run until Ctrl-C)")
    sync.set_defaults(run=timesync_command)


def add_delay_options(parser, prefix=""):
    from libs.kx_timesync.sample import LINE_BAUD, RECEIVER_LATENCY

    parser.add_argument("--%sbaud" % prefix, dest="timesync_baud", type=baud_rate, default=LINE_BAUD, metavar="N",
                        help="the receiver's line rate, for the frame's time on it (default: %d, the rate the "
                             "module opens the port at)" % LINE_BAUD)
    parser.add_argument("--%slatency" % prefix, dest="timesync_latency", type=non_negative_number,
                        default=RECEIVER_LATENCY, metavar="SECONDS",
                        help="how long after its epoch the receiver starts sending a fix (default: %g)"
                             % RECEIVER_LATENCY)


def add_timesync_option(parser):
    """--timesync PATH for a command that reads the receiver itself (kx record, kx serve)."""
    group = parser.add_argument_group("the box's clock", "With --timesync the receiver's time also goes to "
                                      "chrony, as kx timesync sends it.")
    group.add_argument("--timesync", metavar="PATH", default=None,
                       help="chrony's SOCK reference clock socket (needs --gps)")
    add_delay_options(group, "timesync-")


def check_socket_path(path):
    """A socket whose folder is missing is a usage error; chronyd may make the socket itself later."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CommandError("no folder %r for chrony's socket %r" % (folder, path))


def check_timesync_option(args):
    if args.timesync is None:
        return
    if getattr(args, "simulated", False):
        raise CommandError("--simulated's receiver keeps the drive's own time, not the true one: leave out "
                           "--timesync")
    if not args.gps:
        raise CommandError("--timesync needs the receiver: give --gps")
    check_socket_path(args.timesync)


def running_timesync(receiver, path, args):
    """The observer feeding chrony at `path` from `receiver`; entering it as a context starts it."""
    from libs.kx_timesync import TimeSync

    return TimeSync(receiver, path, baud=args.timesync_baud, latency=args.timesync_latency)


def timesync_command(args):
    check_socket_path(args.socket)
    from libs.kx_cli.record_command import _running_receiver

    with LibraryOutput(args.verbose) as output:
        with _running_receiver(args.gps, output) as receiver:
            sync = running_timesync(receiver, args.socket, args)
            out = output.out
            out.write("sending the receiver's time on %s to chrony at %s (delay estimate %.1f ms); Ctrl-C ends\n"
                      % (args.gps, args.socket, sync.delay * 1000))
            out.flush()
            try:
                with sync:
                    started = time.monotonic()
                    while args.seconds is None or time.monotonic() - started < args.seconds:
                        time.sleep(0.2)
            finally:
                out.write("%d samples sent, %d without a resolved time, %d not taken by chrony\n" % (
                    sync.sent, sync.skipped, sync.undelivered))
                out.flush()
    if sync.sent == 0:
        raise CommandError("no sample reached chrony at %s" % args.socket, PROBLEM)
    return 0
