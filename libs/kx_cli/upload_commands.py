"""kx upload, kx fleet find and kx fleet get: recordings home, and found again.

Store credentials are the S3 library's own (environment, or its 0600
credentials file), as for kx publish: never an argument.
"""
import calendar
import json
import os
import socket
import sys
import time

from libs.kx_cli.errors import PROBLEM, CommandError, _argument_type, positive_number

# --max-rate 2M: bytes a second, with K, M or G (of 1000)
_UNITS = {"": 1, "K": 1e3, "M": 1e6, "G": 1e9}


def _rate(text):
    unit = text[-1:].upper() if text[-1:].upper() in "KMG" else ""
    return float(text[:len(text) - len(unit)]) * _UNITS[unit]


byte_rate = _argument_type("byte_rate", _rate, lambda v: v > 0, "%r is not a rate in bytes a second (e.g. 500K, 2M)")


def _place(text):
    lat, lon = (float(v) for v in text.split(","))
    return (lat, lon) if -90 <= lat <= 90 and -180 <= lon <= 180 else None


place = _argument_type("place", _place, lambda v: v is not None, "%r is not LAT,LON in degrees")


def _moment(text):
    for form in ("%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%MZ", "%Y-%m-%dT%H:%M", "%Y-%m-%d"):
        try:
            return int(calendar.timegm(time.strptime(text, form))) * 10 ** 9
        except ValueError:
            continue
    raise ValueError(text)


moment = _argument_type("moment", _moment, lambda v: True, "%r is not a UTC time (2026-05-01T14:30:00Z)")


def _box_option(parser):
    parser.add_argument("--box-id", default=os.environ.get("KX_BOX_ID") or socket.gethostname(), metavar="ID",
                        help="the box's name in the fleet (default: $KX_BOX_ID or the host name)")


def add_parsers(commands, fleet_actions):
    upload = commands.add_parser(
        "upload", help="send a recording's closed files home to the fleet's store",
        description="Sends the closed files of RECORDING_DIR (never one still open) to "
                    "boxes/<box id>/<recording>/<file> in the store, each with its SHA-256 and a catalogue "
                    "entry beside it. A file already there with the same SHA-256 is skipped; an upload cut "
                    "off goes on from the journal beside the recording (.kx-upload.json).")
    upload.add_argument("recording", metavar="RECORDING_DIR")
    upload.add_argument("--store", required=True, metavar="URL", help="s3://BUCKET or http(s)://HOST:PORT/BUCKET")
    which = upload.add_mutually_exclusive_group()
    which.add_argument("--marked", dest="all", action="store_false",
                       help="only the files a mark protects (the default)")
    which.add_argument("--all", dest="all", action="store_true",
                       help="every closed file, the marked ones first")
    upload.add_argument("--keep-around", type=positive_number, default=60.0, metavar="SECONDS",
                        help="a file within SECONDS of a mark counts as marked (default 60, as kx record)")
    upload.add_argument("--max-rate", type=byte_rate, default=None, metavar="BYTES",
                        help="bytes a second at most, e.g. 500K or 2M")
    _box_option(upload)
    upload.set_defaults(run=upload_command, all=False)

    find = fleet_actions.add_parser(
        "find", help="which box recorded where and when: files from the store's catalogue",
        description="Lists the uploaded files whose catalogue entries match, with their times and marks.")
    _find_options(find)
    find.add_argument("--json", action="store_true", help="one JSON document: the matching entries")
    find.set_defaults(run=find_command)
    get = fleet_actions.add_parser(
        "get", help="fetch the files kx fleet find lists, into OUT/<box>/<recording>/",
        description="Each file is checked against its catalogue entry's SHA-256 before it takes its name; "
                    "a fetched folder reads, replays and exports as the box's own.")
    _find_options(get)
    get.add_argument("-o", "--output", required=True, metavar="OUT", help="the folder to fetch into")
    get.set_defaults(run=get_command)


def _find_options(parser):
    parser.add_argument("--store", required=True, metavar="URL", help="s3://BUCKET or http(s)://HOST:PORT/BUCKET")
    parser.add_argument("--near", type=place, default=None, metavar="LAT,LON", help="files whose track passes here")
    parser.add_argument("--radius", type=positive_number, default=100.0, metavar="M",
                        help="with --near: within M metres (default 100)")
    parser.add_argument("--from", dest="start", type=moment, default=None, metavar="UTC",
                        help="files that end at or after this time")
    parser.add_argument("--to", dest="end", type=moment, default=None, metavar="UTC",
                        help="files that start at or before this time")
    parser.add_argument("--box", default=None, metavar="ID", help="one box's files")


def _store(url):
    from libs.kx_cli.fleet_commands import _open_store

    return _open_store(url)


def upload_command(args):
    from libs.kx_fleet.keys import BadKey, check_name
    from libs.kx_fleet.store import StoreError, parse_url
    from libs.kx_fleet.upload import Uploader

    try:
        parse_url(args.store)
        check_name(args.box_id)
    except (ValueError, BadKey) as error:
        raise CommandError(str(error))
    if not os.path.isdir(args.recording):
        raise CommandError("%r is not a recording folder" % args.recording)
    uploader = Uploader(_store(args.store), args.box_id, args.recording, max_rate=args.max_rate)

    def show(path, outcome):
        print("%s %s" % (outcome, os.path.basename(path)), flush=True)

    try:
        outcomes = uploader.run_once(marked_only=not args.all, keep_around_ns=int(args.keep_around * 1e9),
                                     on_file=show)
    except StoreError as error:
        raise CommandError("%s (run again to resume)" % error, PROBLEM)
    print("%d sent, %d already home" % (sum(1 for o in outcomes.values() if o == "sent"),
                                        sum(1 for o in outcomes.values() if o == "skipped")))
    return 0


def _found(args):
    from libs.kx_fleet import catalogue
    from libs.kx_fleet.keys import BadKey, check_name
    from libs.kx_fleet.store import StoreError, parse_url

    try:
        parse_url(args.store)
        if args.box is not None:
            check_name(args.box)
    except (ValueError, BadKey) as error:
        raise CommandError(str(error))
    store = _store(args.store)

    def refused(key, why):
        sys.stderr.write("kx: warning: left out %r: %s\n" % (key, why))

    try:
        return store, catalogue.find(store, args.near, args.radius, args.start, args.end, args.box,
                                     on_refused=refused)
    except StoreError as error:
        raise CommandError(str(error), PROBLEM)


def _utc(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns // 10 ** 9))


def find_command(args):
    _, entries = _found(args)
    if args.json:
        print(json.dumps(entries, indent=1))
        return 0
    for e in entries:
        marks = "; ".join("%s %s" % (_utc(ns), text) for ns, text in e["marks"]) or "no marks"
        print("%s/%s/%s  %s .. %s  %d bytes  %s" % (e["box"], e["recording"], e["file"], _utc(e["start_ns"]),
                                                   _utc(e["end_ns"]), e["bytes"], marks))
    print("%d files" % len(entries))
    return 0


def get_command(args):
    from libs.kx_fleet import catalogue
    from libs.kx_fleet.store import StoreError

    store, entries = _found(args)
    failed = 0
    for e in entries:
        try:
            path = catalogue.fetch(store, e, args.output)
            print("fetched %s" % path, flush=True)
        except (catalogue.FetchError, StoreError) as error:
            failed += 1
            sys.stderr.write("kx: error: %s\n" % error)
    print("%d files fetched, %d refused" % (len(entries) - failed, failed))
    return PROBLEM if failed else 0
