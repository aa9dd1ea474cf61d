"""kx replay: a recording played back as simulated devices, for any process
(the receiver) or a script run here (the cameras)."""
import argparse
import os
import sys

from libs.kx_cli import replay_run
from libs.kx_cli.camera_commands import LABELS
from libs.kx_cli.errors import PROBLEM, CommandError, positive_number
from libs.kx_cli.interrupts import held_back
from libs.kx_cli.library_output import LibraryOutput
from libs.kx_cli.recording_files import needs_recorder_packages


# How long the clock waits, after the script opened its first recorded
# device, for it to open the others.
OPEN_HOLD_SECONDS = 3.0


def add_parsers(commands):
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


def replay_command(args):
    script = _script_to_run(args)
    needs_recorder_packages()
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
