"""kx record, kx info: a session of the box's devices in one MCAP file."""
import argparse
import contextlib
import json
import os
import sys
import time

from libs.kx_cli import marks, replay_run, timesync_command
from libs.kx_cli.camera_commands import LABELS, _module, running_camera
from libs.kx_cli.errors import (PROBLEM, CommandError, jpeg_quality, non_negative_number, positive_number,
                                positive_seconds)
from libs.kx_cli.interrupts import held_back, join_stopped
from libs.kx_cli.library_output import LibraryOutput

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
    timesync_command.add_timesync_option(record)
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

    marks.add_parser(commands)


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


def record_command(args):
    _check_devices(args)
    path = _output_path(args)
    _needs_recorder_packages()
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
                       keep_around=args.keep_around, gnss_baud=SIMULATED_BAUD if args.simulated else None)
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


# -- kx info --

def _open_recording(inputs, check=False):
    """The recording, or one line: bad input (2) for a missing, unreadable or
    unsuitable input, as for a container; 1 for a hostile file."""
    from libs.kx_record.reading import HostileRecording, NoRecording, NotARecording, Recording

    try:
        recording = Recording(inputs, check=check)
        if recording.left_out:
            sys.stderr.write("kx info: %s\n" % recording.left_out_text())
        return recording
    except (NoRecording, NotARecording) as error:
        raise CommandError(str(error))
    except HostileRecording as error:
        raise CommandError(str(error), PROBLEM)


def info_command(args):
    _needs_recorder_packages()
    from libs.kx_record.reading import HostileRecording, describe, utc_text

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
        print("%s: split set of %d files%s, %s, %.1f MB" % (
            args.container, len(files), " (%d missing)" % len(document["missing_files"])
            if document["missing_files"] else "", "complete" if document["complete"] else "the last incomplete"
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
        print("duration %.3f s, from %s to %s UTC" % (document["duration_seconds"], utc_text(document["start"]["ns"]),
                                                       utc_text(document["end"]["ns"])))
        _print_holes(document)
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
                print("  %10.3f s  %s UTC  %s" % (event["offset_seconds"], utc_text(event["ns"]),
                                                   marks.printable(event["text"])))
    for library in document["library"]:
        print("written by %s" % library)
    for entry in document["metadata"]:
        print("metadata %s: %s" % (entry["name"], ", ".join("%s=%s" % item for item in sorted(
            entry["values"].items()))))
    if document.get("clock_offset_seconds") is not None:
        print("clock: the wall clock was %+.3f s off GNSS time" % document["clock_offset_seconds"])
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


def _print_holes(document):
    """What a split set lacks: the recorded seconds, each gap, the missing files and those the ring removed."""
    from libs.kx_record.reading import utc_text

    if document["gaps"]:
        print("recorded %.3f s of them, in %d pieces" % (document["recorded_seconds"], len(document["gaps"]) + 1))
        for gap in document["gaps"]:
            print("  gap of %.3f s after %s, from %s to %s UTC%s" % (
                gap["seconds"], gap["after"], utc_text(gap["start"]["ns"]), utc_text(gap["end"]["ns"]),
                " (%s missing)" % _name_ranges(gap["missing_files"]) if gap["missing_files"] else ""))
    if document["missing_files"]:
        print("missing files: %s" % _name_ranges(document["missing_files"]))
    if document["removed_files"]:
        print("removed by the disk budget, as the recorder's log in the files present says: %s"
              % _name_ranges(document["removed_files"]))


def _name_ranges(names):
    """NAME_000.mcap .. NAME_025.mcap, NAME_030.mcap: runs of numbered names."""
    import re

    runs = []  # [names of the run], each number one more than the one before
    for name in names:
        found = re.match(r"^(.*_)(\d+)(\.\w+)$", name)
        key = (found.group(1), int(found.group(2)), found.group(3)) if found else None
        if key is not None and runs and runs[-1][1] is not None and runs[-1][1] == (key[0], key[1] - 1, key[2]):
            runs[-1][0].append(name)
            runs[-1][1] = key
        else:
            runs.append([[name], key])
    return ", ".join(", ".join(run) if len(run) < 3 else "%s .. %s" % (run[0], run[-1]) for run, _ in runs)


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
