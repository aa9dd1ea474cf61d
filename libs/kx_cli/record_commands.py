"""kx record, kx info: a session of the box's devices in one MCAP file."""
import argparse
import contextlib
import json
import os
import sys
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
        # The script takes all that follows --run: the recording comes first.
        usage="%(prog)s [-h] [--speed S] [--loop] [--start T] [--end T] [-v] FILE.mcap [FILE.mcap ...] | FOLDER "
              "[--run SCRIPT.py [ARGS ...]]",
        help="play a recording back as simulated devices (on a desktop checkout): the receiver on a "
             "pseudo-terminal for any process, the cameras for a script given with --run",
        description="Play a recording back as simulated devices, at the recorded pace. The GNSS receiver is a "
                    "pseudo-terminal that any process can open. The cameras live in this process only: "
                    "--run SCRIPT.py runs an application here, after the camera modules have been given the "
                    "recorded cameras (by their recorded serials) and the GNSS module the pseudo-terminal "
                    "(whatever port it asks for, so /dev/ttyACM0 reads the recording too). A split recording "
                    "plays as one: its folder, or its files in order. A missing, unreadable or unsuitable "
                    "input is status 2, as a missing container is.")
    replay.add_argument("files", nargs="+", metavar="FILE.mcap|FOLDER")
    replay.add_argument("--speed", type=positive_number, default=1.0, metavar="S",
                        help="play S times as fast as recorded (default: 1)")
    replay.add_argument("--loop", action="store_true",
                        help="start again at the end, until Ctrl-C (or the end of the script)")
    replay.add_argument("--start", metavar="T", default=None,
                        help="play from T: seconds after the recording's first message, or a UTC time "
                             "(2026-12-13T07:15:00, or 07:15:00 on the recording's first day)")
    replay.add_argument("--end", metavar="T", default=None, help="play up to T, given as for --start")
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


INFO_HELP = "of a recording (FILE.mcap, or the folder of a split one): channels, counts, time range, GNSS track, marks"
INFO_DESCRIPTION = ("A recording (FILE.mcap, or the folder of a split recording) is told from its summary and "
                    "the chunks of fixes, marks and log lines, never its frames; --check reads every chunk. "
                    "A missing, unreadable or unsuitable input is status 2, as for a container; a recording "
                    "that is incomplete or has damaged chunks is status 1.")


def _share_info(commands):
    """`kx info` of a container stays as it is; a recording goes to info_command.
    A recording is told by its leading bytes, or by its name when it is too
    short to have them."""
    info = commands.choices.get("info")
    if info is None:
        info = commands.add_parser("info", help="what a recording holds: " + INFO_HELP)
        info.add_argument("container", metavar="FILE.mcap")
        info.add_argument("--json", action="store_true", help="one JSON document (keys in the README)")
        info.set_defaults(run=info_command)
        container_info = None
    else:
        container_info = info.get_default("run")
    info.add_argument("--check", action="store_true",
                      help="of a recording: read every chunk and check it, not only the summary")
    info.description = ((info.description or "") + " " + INFO_DESCRIPTION).strip()
    if container_info is None:
        return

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
    if os.path.isdir(path):
        try:
            return any(name.lower().endswith(".mcap") for name in os.listdir(path))
        except OSError:
            return False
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

def _open_recording(inputs, check=False):
    """The recording, or one line: bad input (2) for a missing, unreadable or
    unsuitable input, as for a container; 1 for a hostile file."""
    from libs.kx_record.reading import HostileRecording, NoRecording, NotARecording, Recording

    try:
        return Recording(inputs, check=check)
    except (NoRecording, NotARecording) as error:
        raise CommandError(str(error))
    except HostileRecording as error:
        raise CommandError(str(error), PROBLEM)


def info_command(args):
    _needs_recorder_packages()
    from libs.kx_record.reading import HostileRecording, describe

    recording = _open_recording([args.container], getattr(args, "check", False))
    try:
        document = describe(recording)
    except HostileRecording as error:
        raise CommandError(str(error), PROBLEM)
    whole = document["complete"] and not any(f["skipped_chunks"] for f in document["files"]) and \
        not document["damaged_chunks_read"]
    if getattr(args, "json", False):
        print(json.dumps(document, indent=2, allow_nan=False))
        return 0 if whole else PROBLEM
    mb = lambda n: n / 1e6  # noqa: E731
    files = document["files"]
    if len(files) > 1:
        print("%s: split set of %d files, %s, %.1f MB" % (
            args.container, len(files), "complete" if document["complete"] else "the last incomplete"
            if all(f["complete"] for f in files[:-1]) else "incomplete", mb(document["bytes"])))
    for part in files:
        name = part["path"] if len(files) == 1 else "  " + os.path.basename(part["path"])
        if part["complete"]:
            line = "%s: complete recording, %.1f MB" % (name, mb(part["bytes"]))
        else:
            line = ("%s: incomplete (%s): recovered %d chunks, %d messages, the first %.1f of %.1f MB; "
                    "%d bytes after the last complete chunk are lost" % (
                        name, part["damage"], part["chunks"], part["messages"], mb(part["recovered_bytes"]),
                        mb(part["bytes"]), part["bytes"] - part["recovered_bytes"]))
        if part["skipped_chunks"]:
            line += "; skipped %d damaged chunks (%d messages)" % (part["skipped_chunks"], part["skipped_messages"])
        print(line)
    if document["damaged_chunks_read"]:
        print("%d damaged chunks of fixes, marks or log lines skipped (%d messages)" % (
            document["damaged_chunks_read"], document["damaged_messages_read"]))
    if document["start"] is not None:
        print("duration %.3f s, from %s to %s UTC" % (document["duration_seconds"], document["start"]["utc"],
                                                       document["end"]["utc"]))
    else:
        print("no messages")
    rows = [("channel", "schema", "messages")] + [(c["topic"], c["schema"], str(c["messages"]))
                                                   for c in document["channels"]]
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    for title, events in (("marks", document["marks"]), ("clock steps", document["clock_steps"])):
        if events:
            print("%s:" % title)
            for event in events:
                print("  %10.3f s  %s UTC  %s" % (event["offset_seconds"], event["utc"], event["text"]))
    for entry in document["metadata"]:
        print("metadata %s: %s" % (entry["name"], ", ".join("%s=%s" % item for item in sorted(
            entry["values"].items()))))
    for entry in document["attachments"]:
        print("attachment %s (%s, %d bytes)" % (entry["name"], entry["media_type"], entry["bytes"]))
    for topic, count in sorted(document["undecodable_messages"].items()):
        print("%s: %d messages cannot be decoded" % (topic, count))
    track = document["track"]
    if track["unusable_fixes"]:
        print("GNSS: %d fixes without a usable position (missing, not a number, or out of range)"
              % track["unusable_fixes"])
    if track["box"] is not None:
        box = track["box"]
        print("GNSS track: %d fixes, latitude %.7f to %.7f, longitude %.7f to %.7f" % (
            track["fixes"], box["south"], box["north"], box["west"], box["east"]))
    return 0 if whole else PROBLEM


# -- kx replay --

# How long the clock waits, after the script opened its first recorded
# device, for it to open the others.
OPEN_HOLD_SECONDS = 3.0


def replay_command(args):
    script = _script_to_run(args)
    _needs_recorder_packages()
    try:
        from simulated_devices.playback import Playback
    except ImportError:
        raise CommandError("kx replay needs the simulated devices of a desktop checkout (simulated_devices)", PROBLEM)
    from libs.kx_record.reading import HostileRecording, NoRecording, NotARecording

    def warn(text):
        sys.stdout.flush()
        sys.stderr.write("kx replay: %s\n" % text)
        sys.stderr.flush()

    try:
        playback = Playback(args.files, speed=args.speed, loop=args.loop, start=args.start, end=args.end, warn=warn)
    except (NoRecording, NotARecording) as error:
        raise CommandError(str(error))
    except HostileRecording as error:
        raise CommandError(str(error), PROBLEM)
    except ValueError as error:  # --start or --end
        raise CommandError(str(error))
    _check_part(playback)
    status = 0
    try:
        with LibraryOutput(args.verbose) as output:
            receiver = playback.receiver()
            notes = replay_run.put_in_place(playback, receiver) if script else []
            _tell_replay(args, playback, receiver, notes, output.out)
        playback.start(hold=OPEN_HOLD_SECONDS if script else None)
        if script:
            status = replay_run.run_script(script, args.script[1:])
        else:
            while not playback.done.wait(0.2):
                pass
    finally:
        with held_back():  # the terminal and the playback threads go whatever comes
            playback.stop()
    if not script:
        print("replay of %s ended" % _label(args))
    return status


def _check_part(playback):
    """--start and --end must leave something of the recording to play."""
    from libs.kx_record.reading import utc_text

    start, end = playback.start_ns, playback.end_ns
    if start is not None and start > playback.last_ns or end is not None and end < playback.first_ns:
        raise CommandError("nothing to play: the recording runs from %s to %s UTC" % (
            utc_text(playback.first_ns), utc_text(playback.last_ns)))


def _label(args):
    return args.files[0] if len(args.files) == 1 else "%s ... %s" % (args.files[0], args.files[-1])


def _script_to_run(args):
    """The script of --run, checked before anything plays; None without --run."""
    if args.script is None:
        return None
    if not args.script:
        raise CommandError("--run needs a script: --run SCRIPT.py [ARGS]")
    return replay_run.checked_script(args.script[0])


def _tell_replay(args, playback, receiver, notes, out):
    from libs.kx_record.reading import utc_text

    script = args.script[0] if args.script else None
    paths = playback.recording.paths
    if len(paths) > 1:
        out.write("%d files: %s\n" % (len(paths), ", ".join(os.path.basename(p) for p in paths)))
    for cam in playback.cameras:
        out.write("%s camera %s: %dx%d%s, %d frames\n" % (
            LABELS.get(cam.maker, cam.maker), cam.serial, cam.width, cam.height,
            " Mono8" if cam.channels == 1 else "", cam.frame_count))
    if receiver is not None:
        out.write("GNSS receiver: %s (%d NAV-PVT)\n" % (receiver.port, playback.nav_pvt_count))
        if script:
            out.write("the GNSS module reads it whatever port it opens; $%s names it\n"
                      % replay_run.GNSS_PORT_VARIABLE)
    if playback.cameras and not script:
        out.write("the cameras serve only a script given with --run (kx replay %s --run SCRIPT.py): "
                  "no other process can open them\n" % _label(args))
    for note in notes:
        out.write("(%s)\n" % note)
    if not playback.complete:
        out.write("(a file is incomplete: replaying what it recovered)\n")
    if playback.start_ns is not None or playback.end_ns is not None:
        out.write("(from %s to %s UTC)\n" % (
            utc_text(playback.start_ns if playback.start_ns is not None else playback.first_ns),
            utc_text(playback.end_ns if playback.end_ns is not None else playback.last_ns)))
    looped = ", looped" if args.loop else ""
    if script:
        out.write("(the clock starts once %s has opened the recorded devices, or %g s after its first)\n" % (
            script, OPEN_HOLD_SECONDS))
        out.write("replaying %s at %gx%s, while %s runs; its end or Ctrl-C ends it\n" % (
            _label(args), args.speed, looped, script))
    else:
        out.write("replaying %s at %gx%s; Ctrl-C ends it\n" % (_label(args), args.speed, looped))
    out.flush()
