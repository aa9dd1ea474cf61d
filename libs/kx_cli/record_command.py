"""kx record: a session of the box's devices in one MCAP file (or a ring of split files)."""
import contextlib
import os
import socket
import sys
import time

from libs.kx_cli import marks, replay_run, timesync_command
from libs.kx_cli.camera_commands import LABELS, _module, running_camera
from libs.kx_cli.errors import (PROBLEM, CommandError, jpeg_quality, non_negative_number, positive_number,
                                positive_seconds)
from libs.kx_cli.interrupts import held_back, join_stopped
from libs.kx_cli.library_output import LibraryOutput
from libs.kx_cli.recording_files import needs_recorder_packages


# How long the end of a recording may take (the last frames, the summary) before
# kx gives up on a disk that does not keep up.
STOP_SECONDS = 30.0
# What --simulated records when no device is named.
SIMULATED_BASLER, SIMULATED_ALLIEDVISION = "40000001", "50-0536"


def add_parsers(commands):
    record = commands.add_parser("record", help="record cameras and the GNSS receiver into an MCAP file")
    record.add_argument("--basler", action="append", default=[], metavar="SERIAL",
                        help="a Basler camera to record (may be given more than once)")
    record.add_argument("--alliedvision", action="append", default=[], metavar="SERIAL",
                        help="an Allied Vision camera to record (may be given more than once)")
    record.add_argument("--gps", metavar="PORT", help="the GNSS receiver's serial port")
    record.add_argument("-o", "--output", metavar="FILE", default=None,
                        help="the recording to create (default: session-DATE-TIME.mcap); never overwritten")
    record.add_argument("--seconds", type=positive_seconds, default=None, metavar="N",
                        help="stop after N seconds (default: run until Ctrl-C)")
    record.add_argument("--max-fps", type=positive_number, default=5.0, metavar="F",
                        help="frames recorded per camera and second at most (default: 5)")
    record.add_argument("--quality", type=jpeg_quality, default=85, metavar="Q",
                        help="JPEG quality of the recorded frames, 1-100 (default: 85)")
    record.add_argument("--compress-frames", action="store_true",
                        help="zstd-compress the frames' chunks too: JPEG frames do not shrink (0.0 %% on the "
                             "benchmark's frames), for about 7 %% more CPU per frame (bench/bench_record.py)")
    record.add_argument("--simulated", action="store_true",
                        help="record the simulated devices of a desktop checkout: the Basler stand-in "
                             "(serial %s), the simulated Allied Vision camera (%s) and a simulated receiver "
                             "driving through town on this host's clock; with --basler/--alliedvision, those "
                             "serials on the simulations" % (SIMULATED_BASLER, SIMULATED_ALLIEDVISION))
    split = record.add_argument_group(
        "split files and a disk budget",
        "With --split-minutes or --split-size the recording goes to NAME_000.mcap, NAME_001.mcap, ... "
        "(NAME.mcap as given by -o), each closed file complete. --keep and --min-free make them a ring for "
        "the whole folder: over the budget the oldest closed file that a kx recording wrote there is removed, "
        "never the open one, one that holds a mark or lies within --keep-around seconds of one (kx mark), nor "
        "one that closed less than --keep-around seconds ago. When only such files are left, they are kept and "
        "recording goes on (a warning on /log).")
    split.add_argument("--split-minutes", type=positive_number, default=None, metavar="M",
                       help="close the file after M minutes and open the next")
    split.add_argument("--split-size", type=positive_number, default=None, metavar="MB",
                       help="close the file once it holds MB megabytes (at the next chunk) and open the next")
    split.add_argument("--keep", type=positive_number, default=None, metavar="GB",
                       help="keep at most GB gigabytes of kx recordings in the folder (marked ones included)")
    split.add_argument("--min-free", type=positive_number, default=None, metavar="GB",
                       help="keep at least GB gigabytes free on the recording's file system")
    split.add_argument("--keep-around", type=non_negative_number, default=60.0, metavar="SECONDS",
                       help="files within SECONDS before or after a mark, and those closed less than SECONDS ago, "
                            "are never removed (default: 60)")
    record.add_argument("--upload", default=None, metavar="URL",
                        help="send each closed file that a mark protects home to the fleet's store "
                             "(s3://BUCKET or http(s)://HOST:PORT/BUCKET) while recording; with --upload-all, "
                             "every closed file, marked ones first (credentials as for kx upload)")
    record.add_argument("--upload-all", action="store_true", help="with --upload: every closed file")
    timesync_command.add_timesync_option(record)
    record.set_defaults(run=record_command)


def _split(args):
    return args.split_minutes is not None or args.split_size is not None


def _output_path(args):
    path = args.output or time.strftime("session-%Y%m%d-%H%M%S.mcap")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError("directory %r does not exist" % directory)
    if _split(args):
        from libs.kx_record.recorder import split_set

        existing = split_set(path)
        if existing:
            raise CommandError("%r exists already; a recording is never overwritten" % existing[0])
    elif os.path.lexists(path):  # a dangling symbolic link too: it would lead the file elsewhere
        raise CommandError("%r exists already; a recording is never overwritten" % path)
    return path


def _check_devices(args):
    """Every device once, before anything is opened."""
    if not (args.basler or args.alliedvision or args.gps or args.simulated):
        raise CommandError("nothing to record: give --basler, --alliedvision, --gps or --simulated")
    for option, serials in (("--basler", args.basler), ("--alliedvision", args.alliedvision)):
        repeated = sorted(set(s for s in serials if serials.count(s) > 1))
        if repeated:
            raise CommandError("%s %s is given more than once" % (option, repeated[0]))
    if (args.keep is not None or args.min_free is not None) and not _split(args):
        raise CommandError("--keep and --min-free need split files: give --split-minutes or --split-size")
    if args.simulated and args.gps:
        raise CommandError("--simulated brings its own receiver: leave out --gps")
    timesync_command.check_timesync_option(args)


@contextlib.contextmanager
def _running_receiver(port, output):
    if not os.path.exists(port):
        raise CommandError("no receiver port %r" % port, PROBLEM)
    import libs.kx_gps as kx_gps

    hold = held_back()
    rx = None
    try:
        try:
            with hold:
                rx = kx_gps.kx_gps("NAV-PVT", port)
        except SystemExit:  # how the constructor reports a port it cannot open
            raise CommandError("cannot read the receiver on %r (%s)" % (port, output.last_line("not opened")),
                               PROBLEM)
        hold.raise_pending()
        yield rx
    finally:
        if rx is not None:  # also for a Ctrl-C as the held block is left
            rx.stop()
            join_stopped(rx.t1, 10)


SIMULATED_FIX_RATE = 10  # solutions a second of --simulated's receiver
SIMULATED_BAUD = 115200  # its wire: the fixes' delay the recorder takes off


@contextlib.contextmanager
def _simulations(args):
    """The simulated devices in the places the modules look up their SDKs
    (the cameras of --basler/--alliedvision, else one of each); yields the
    simulated receiver's port."""
    try:
        from simulated_devices import allied_vimba, basler_pylon
        from simulated_devices.gnss_drive import HOST_CLOCK, Course
        from simulated_devices.ubx_receiver import SimulatedReceiver
    except ImportError:
        raise CommandError("--simulated needs the simulated devices of a desktop checkout (simulated_devices)",
                           PROBLEM)
    if not (args.basler or args.alliedvision):
        args.basler, args.alliedvision = [SIMULATED_BASLER], [SIMULATED_ALLIEDVISION]
    try:
        import pyubx2  # noqa: F401
    except ImportError:  # no release for this Python (3.7): the checkout's UBX reader stands in
        from simulated_devices import ubx_standin

        sys.modules["libs.pyubx2"] = ubx_standin
    allied_vimba.install()
    for serial in args.alliedvision:
        allied_vimba.system().add_camera(serial, model="1800 U-240c", width=640, height=480, fps=30)
    world = basler_pylon.World(timeout_scale=1.0)
    for serial in args.basler:
        world.add_camera(serial, device_class="BaslerUsb", model="acA1920-40uc", width=960, height=600, fps=30)
    replay_run.put_basler_in_place(world.activate())
    # The drive through town on this host's clock, as `kx simulate gnss --drive --host-clock` serves it:
    # the frames, stamped with the host's time, fall between its fixes and can be geotagged.
    course = Course(start=HOST_CLOCK)
    with SimulatedReceiver(baudrate=SIMULATED_BAUD) as receiver:
        receiver.stream_on_host_clock(SIMULATED_FIX_RATE, lambda moment: course.solution(moment).values())
        yield receiver.port


def _uploads(args, path):
    """The recorder's upload beside the recording, or None."""
    if args.upload is None:
        if args.upload_all:
            raise CommandError("--upload-all goes with --upload URL")
        return None
    from libs.kx_cli.fleet_commands import _open_store
    from libs.kx_fleet.keys import BadKey
    from libs.kx_fleet.upload import Beside, Uploader

    box_id = os.environ.get("KX_BOX_ID") or socket.gethostname()
    try:
        uploader = Uploader(_open_store(args.upload), box_id, os.path.dirname(os.path.abspath(path)))
    except BadKey as error:
        raise CommandError("box name: %s" % error)
    return Beside(uploader, marked_only=not args.upload_all)


def record_command(args):
    _check_devices(args)
    path = _output_path(args)
    needs_recorder_packages()
    from libs.kx_record import Recorder

    gb = 1e9
    interrupted = False
    with LibraryOutput(args.verbose) as output, contextlib.ExitStack() as devices:
        if args.simulated:
            args.gps = devices.enter_context(_simulations(args))
        rec = Recorder(path, max_fps=args.max_fps, quality=args.quality,
                       image_compression="zstd" if args.compress_frames else "none",
                       split_seconds=None if args.split_minutes is None else args.split_minutes * 60.0,
                       split_bytes=None if args.split_size is None else max(1, int(args.split_size * 1e6)),
                       keep_bytes=None if args.keep is None else max(1, int(args.keep * gb)),
                       min_free_bytes=None if args.min_free is None else max(1, int(args.min_free * gb)),
                       keep_around=args.keep_around, upload=_uploads(args, path),
                       gnss_baud=SIMULATED_BAUD if args.simulated else None)
        for maker, serials in (("basler", args.basler), ("alliedvision", args.alliedvision)):
            for serial in serials:
                module, reason = _module(maker)
                if module is None:
                    raise CommandError("%s cameras are not available: %s" % (LABELS[maker], reason), PROBLEM)
                rec.add_camera(devices.enter_context(running_camera(module, maker, serial, output)), maker, serial)
        if args.gps:
            receiver = devices.enter_context(_running_receiver(args.gps, output))
            rec.add_receiver(receiver)
            if args.timesync:
                devices.enter_context(timesync_command.running_timesync(receiver, args.timesync, args))
        out = output.out
        follow = _Follow(out)
        # Ctrl-C while the file is made is taken once it can be completed:
        # a complete file or none, never one without its summary.
        hold = held_back()
        try:
            with hold:
                try:
                    rec.start()
                except OSError as error:  # no file is left
                    raise CommandError("cannot create %s: %s" % (rec.file_path(0), error.strerror or error),
                                       PROBLEM)
            with marks.MarkListener(rec) as listener:
                hold.raise_pending()
                if listener.interrupted:
                    raise KeyboardInterrupt
                out.write("recording to %s (%s); Ctrl-C ends it\n" % (rec.file_path(0), _devices_text(rec)))
                if listener.problem:
                    out.write("(%s)\n" % listener.problem)
                out.flush()
                follow.run(rec, args.seconds)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            follow.end_line()
            with held_back():  # the summary and index are written whatever comes
                rec.stop(STOP_SECONDS)
    status = rec.status()
    written = status["files"]
    where = written[0] if len(written) == 1 else "%d files %s .. %s" % (
        len(written), os.path.basename(written[0]), os.path.basename(written[-1])) if written else path
    if rec.error is None and not status["finished"]:
        raise CommandError("the recording did not finish within %g s: writing to %s does not keep up; it is "
                           "readable up to its last synced second (kx info), with %s" % (
                               STOP_SECONDS, status["files"][-1] if written else path, rec._totals()), PROBLEM)
    removed = status["removed_files"]
    print("recorded %.1f s into %s: %s, %.1f MB%s" % (
        status["seconds"], where, rec._totals(), status["bytes"] / 1e6,
        "; %d older files removed for the disk budget" % len(removed) if removed else ""))
    if rec.error is not None:
        if not written:
            raise CommandError("recording ended early: %s; nothing reached the file, none is left" % rec.error,
                               PROBLEM)
        raise CommandError("recording ended early: %s; the file is readable up to there (kx info %s)"
                           % (rec.error, written[-1]), PROBLEM)
    if interrupted:
        raise KeyboardInterrupt
    return 0


def _devices_text(rec):
    return ", ".join([c.label for c in rec.cameras] + [r.label for r in rec.receivers])


class _Follow(object):
    """The live status line, once a second; on a terminal it is redrawn in place."""

    def __init__(self, out):
        self.out = out
        self.tty = out.isatty()
        self.open_line = False  # a status line without its line end on the terminal

    def run(self, rec, seconds):
        """Until the time is up or writing fails."""
        started = time.monotonic()
        next_line = started + 1.0
        while rec.error is None and (seconds is None or time.monotonic() - started < seconds):
            if not rec.running:
                break
            now = time.monotonic()
            if now >= next_line:
                next_line += 1.0
                self.out.write(("\r%s\033[K" if self.tty else "%s\n") % rec.status_line())
                self.out.flush()
                self.open_line = self.tty
            time.sleep(0.05)

    def end_line(self):
        """What follows (the summary, after Ctrl-C too) starts on a line of its own."""
        if self.open_line:
            self.open_line = False
            self.out.write("\n")
            self.out.flush()
