"""kx record, kx info: a session of the box's devices in one MCAP file."""
import argparse
import contextlib
import datetime
import os
import time

from libs.kx_cli import replay_run
from libs.kx_cli.camera_commands import LABELS, _module, running_camera
from libs.kx_cli.errors import PROBLEM, CommandError, jpeg_quality, positive_number, positive_seconds
from libs.kx_cli.interrupts import held_back
from libs.kx_cli.library_output import LibraryOutput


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
                        help="zstd-compress the frames' chunks too: a quarter less disk (base64's share), "
                             "about a tenth more CPU per frame")
    record.set_defaults(run=record_command)

    _share_info(commands)

    replay = commands.add_parser(
        "replay", formatter_class=_RemainderShown,
        # The script takes all that follows --run: the file comes first.
        usage="%(prog)s [-h] [--speed S] [--loop] [-v] FILE.mcap [--run SCRIPT.py [ARGS ...]]",
        help="play a recording back as simulated devices (on a desktop checkout): the receiver on a "
             "pseudo-terminal for any process, the cameras for a script given with --run",
        description="Play a recording back as simulated devices, at the recorded pace. The GNSS receiver is a "
                    "pseudo-terminal that any process can open. The cameras live in this process only: "
                    "--run SCRIPT.py runs an application here, after the camera modules have been given the "
                    "recorded cameras (by their recorded serials) and the GNSS module the pseudo-terminal "
                    "(whatever port it asks for, so /dev/ttyACM0 reads the recording too).")
    replay.add_argument("file", metavar="FILE.mcap")
    replay.add_argument("--speed", type=positive_number, default=1.0, metavar="S",
                        help="play S times as fast as recorded (default: 1)")
    replay.add_argument("--loop", action="store_true",
                        help="start again at the end, until Ctrl-C (or the end of the script)")
    replay.add_argument("--run", nargs=argparse.REMAINDER, dest="script", metavar="SCRIPT.py [ARGS ...]",
                        help="run SCRIPT.py as __main__ in the replay, with everything after it as its arguments; "
                             "the replay ends with the script, with its exit status")
    replay.set_defaults(run=replay_command)


class _RemainderShown(argparse.HelpFormatter):
    """`--run SCRIPT.py [ARGS ...]` in the usage and help, where argparse writes `--run ...`."""

    def _format_args(self, action, default_metavar):
        if action.nargs == argparse.REMAINDER and action.metavar:
            return action.metavar
        return argparse.HelpFormatter._format_args(self, action, default_metavar)


INFO_HELP = "of a recording (FILE.mcap): channels, counts, time range and GNSS track"


def _share_info(commands):
    """`kx info` of a container stays as it is; a recording goes to info_command.
    A recording is told by its leading bytes, or by its name when it is too
    short to have them."""
    info = commands.choices.get("info")
    if info is None:
        info = commands.add_parser("info", help="what a recording holds: " + INFO_HELP)
        info.add_argument("container", metavar="FILE.mcap")
        info.set_defaults(run=info_command)
        return
    container_info = info.get_default("run")

    def run(args):
        return (info_command if is_recording(args.container) else container_info)(args)

    info.set_defaults(run=run)
    for choice in getattr(commands, "_choices_actions", []):
        if choice.dest == "info" and choice.help:
            choice.help += "; " + INFO_HELP


# An MCAP file's leading bytes; told here without the recorder's packages,
# which a container's `kx info` must not need.
MCAP_MAGIC = b"\x89MCAP0\r\n"


def _needs_recorder_packages():
    """The recorder's packages, or one line that names the extra."""
    try:
        import mcap  # noqa: F401
    except ImportError as error:
        raise CommandError("recordings need %s, which is not installed (pip install 'kx-libs[record]')"
                           % (error.name or "mcap"), PROBLEM)


def is_recording(path):
    if path.lower().endswith(".mcap"):
        return True
    try:
        with open(path, "rb") as f:
            return f.read(len(MCAP_MAGIC)) == MCAP_MAGIC
    except OSError:
        return False


# -- kx record --

def _output_path(args):
    path = args.output or time.strftime("session-%Y%m%d-%H%M%S.mcap")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError("directory %r does not exist" % directory)
    if os.path.exists(path):
        raise CommandError("%r exists already; a recording is never overwritten" % path)
    return path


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
            rx.t1.join(timeout=10)


def record_command(args):
    if not (args.basler or args.alliedvision or args.gps):
        raise CommandError("nothing to record: give --basler, --alliedvision or --gps")
    path = _output_path(args)
    _needs_recorder_packages()
    from libs.kx_record import Recorder

    interrupted = False
    with LibraryOutput(args.verbose) as output, contextlib.ExitStack() as devices:
        rec = Recorder(path, max_fps=args.max_fps, quality=args.quality,
                       image_compression="zstd" if args.compress_frames else "none")
        for maker, serials in (("basler", args.basler), ("alliedvision", args.alliedvision)):
            for serial in serials:
                module, reason = _module(maker)
                if module is None:
                    raise CommandError("%s cameras are not available: %s" % (LABELS[maker], reason), PROBLEM)
                rec.add_camera(devices.enter_context(running_camera(module, maker, serial, output)), maker, serial)
        if args.gps:
            rec.add_receiver(devices.enter_context(_running_receiver(args.gps, output)))
        rec.start()
        try:
            out = output.out
            out.write("recording to %s (%s); Ctrl-C ends it\n" % (path, _devices_text(rec)))
            out.flush()
            _follow(rec, args.seconds, out)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            with held_back():  # the summary and index are written whatever comes
                rec.stop()
    status = rec.status()
    print("recorded %.1f s into %s: %s, %.1f MB" % (status["seconds"], path, rec._totals(),
                                                   status["bytes"] / 1e6))
    if rec.error is not None:
        raise CommandError("recording ended early: %s; the file is readable up to there (kx info %s)"
                           % (rec.error, path), PROBLEM)
    if interrupted:
        raise KeyboardInterrupt
    return 0


def _devices_text(rec):
    return ", ".join([c.label for c in rec.cameras] + [r.label for r in rec.receivers])


def _follow(rec, seconds, out):
    """The live status line, once a second, until the time is up or writing fails."""
    tty = out.isatty()
    started = time.monotonic()
    next_line = started + 1.0
    while rec.error is None and (seconds is None or time.monotonic() - started < seconds):
        if not rec.running:
            break
        now = time.monotonic()
        if now >= next_line:
            next_line += 1.0
            out.write(("\r%s\033[K" if tty else "%s\n") % rec.status_line())
            out.flush()
        time.sleep(0.05)
    if tty:
        out.write("\n")


# -- kx info --

def info_command(args):
    _needs_recorder_packages()
    from libs.kx_record.file_scan import NotARecording, scan_with_track

    try:
        found, box = scan_with_track(args.container)
    except NotARecording as error:
        raise CommandError(str(error))
    mb = lambda n: n / 1e6  # noqa: E731
    if found.complete:
        print("%s: complete recording, %.1f MB" % (args.container, mb(found.size)))
    else:
        print("%s: incomplete (%s): recovered %d chunks, %d messages, the first %.1f of %.1f MB; "
              "%d bytes after the last complete chunk are lost" % (
                  args.container, found.damage, found.chunks, found.messages, mb(found.recovered_bytes),
                  mb(found.size), found.size - found.recovered_bytes))
    if found.first_ns is not None:
        print("duration %.3f s, from %s to %s UTC" % ((found.last_ns - found.first_ns) / 1e9,
                                                       _utc(found.first_ns), _utc(found.last_ns)))
    else:
        print("no messages")
    rows = [("channel", "schema", "messages")] + [(t, s, str(n)) for t, s, n in found.topic_counts()]
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    if box.fixes:
        print("GNSS track: %d fixes, latitude %.7f to %.7f, longitude %.7f to %.7f" % (
            box.fixes, box.south, box.north, box.west, box.east))
    _print_provenance(found)
    return 0 if found.complete else PROBLEM


def _print_provenance(found):
    """What recorded the file, how its times were taken, what it attaches."""
    if found.library:
        print("written by %s" % found.library)
    for name, record in found.metadata:
        print("%s: %s" % (name, ", ".join("%s %s" % (k, v) for k, v in sorted(record.items()))))
    for name, media_type, size in found.attachments:
        print("attachment %s (%s, %d bytes)" % (name, media_type, size))


def _utc(ns):
    moment = datetime.datetime.utcfromtimestamp(ns // 1000000000) + datetime.timedelta(
        microseconds=ns % 1000000000 // 1000)
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]


# -- kx replay --

def replay_command(args):
    script = _script_to_run(args)
    _needs_recorder_packages()
    try:
        from simulated_devices.playback import Playback
    except ImportError:
        raise CommandError("kx replay needs the simulated devices of a desktop checkout (simulated_devices)", PROBLEM)
    from libs.kx_record.file_scan import NotARecording

    try:
        playback = Playback(args.file, speed=args.speed, loop=args.loop)
    except NotARecording as error:
        raise CommandError(str(error))
    status = 0
    try:
        with LibraryOutput(args.verbose) as output:
            receiver = playback.receiver()
            notes = replay_run.put_in_place(playback, receiver) if script else []
            _tell_replay(args, playback, receiver, notes, output.out)
        playback.start()
        if script:
            status = replay_run.run_script(script, args.script[1:])
        else:
            while not playback.done.wait(0.2):
                pass
    finally:
        with held_back():  # the terminal and the playback threads go whatever comes
            playback.stop()
    if not script:
        print("replay of %s ended" % args.file)
    return status


def _script_to_run(args):
    """The script of --run, checked before anything plays; None without --run."""
    if args.script is None:
        return None
    if not args.script:
        raise CommandError("--run needs a script: --run SCRIPT.py [ARGS]")
    return replay_run.checked_script(args.script[0])


def _tell_replay(args, playback, receiver, notes, out):
    script = args.script[0] if args.script else None
    for cam in playback.cameras:
        out.write("%s camera %s: %dx%d, %d frames\n" % (
            LABELS.get(cam.maker, cam.maker), cam.serial, cam.width, cam.height, len(cam.frames)))
    if receiver is not None:
        out.write("GNSS receiver: %s (%d NAV-PVT)\n" % (receiver.port, len(playback.nav_pvt)))
        if script:
            out.write("the GNSS module reads it whatever port it opens; $%s names it\n"
                      % replay_run.GNSS_PORT_VARIABLE)
    if playback.cameras and not script:
        out.write("the cameras serve only a script given with --run (kx replay %s --run SCRIPT.py): "
                  "no other process can open them\n" % args.file)
    for note in notes:
        out.write("(%s)\n" % note)
    if not playback.complete:
        out.write("(the file is incomplete: replaying what it recovered)\n")
    looped = ", looped" if args.loop else ""
    if script:
        out.write("replaying %s at %gx%s, while %s runs; its end or Ctrl-C ends it\n" % (
            args.file, args.speed, looped, script))
    else:
        out.write("replaying %s at %gx%s; Ctrl-C ends it\n" % (args.file, args.speed, looped))
    out.flush()
