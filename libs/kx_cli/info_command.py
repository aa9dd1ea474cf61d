"""kx info of a recording: channels, counts, time range, GNSS track, marks.
`kx info` of a container stays with the container commands; this one takes
over the files that are recordings."""
import json
import os
import sys

from libs.kx_cli import container_commands, marks
from libs.kx_cli.errors import PROBLEM, CommandError
from libs.kx_cli.recording_files import is_recording, needs_recorder_packages


def add_parsers(commands):
    if "info" not in commands.choices:
        container_commands.add_parsers(commands)
    _share_info(commands)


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
    needs_recorder_packages()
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
