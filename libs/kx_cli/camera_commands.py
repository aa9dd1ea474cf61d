"""kx cameras, kx grab: the Basler and Allied Vision cameras."""
import contextlib
import importlib
import json
import math
import os
import time

from libs.kx_cli import output_files
from libs.kx_cli.errors import PROBLEM, CommandError, positive_seconds
from libs.kx_cli.interrupts import held_back, join_stopped
from libs.kx_cli.library_output import LibraryOutput

MAKERS = ("basler", "alliedvision")
MODULES = {"basler": "libs.kx_camera_basler", "alliedvision": "libs.kx_camera_alliedvision"}
LABELS = {"basler": "Basler", "alliedvision": "Allied Vision"}


def add_parsers(commands):
    cameras = commands.add_parser("cameras", help="list the attached Basler and Allied Vision cameras")
    cameras.add_argument("--temperature", action="store_true",
                         help="open each Basler camera briefly to read its temperature "
                              "(not while an application uses it)")
    cameras.add_argument("--json", action="store_true",
                         help='one JSON document: {"cameras": [{"maker", "serial", "model", "ip", '
                              '"temperature"}, ...], "problems": [...]}')
    cameras.set_defaults(run=cameras_command)

    grab = commands.add_parser("grab", help="save one frame of a camera to an image file")
    grab.add_argument("serial", metavar="SERIAL")
    grab.add_argument("-o", "--output", metavar="FILE", default="frame.png",
                      help="image file to write; the extension picks the format (default: frame.png)")
    grab.add_argument("--maker", choices=MAKERS, help="camera maker (default: looked up by serial number)")
    grab.add_argument("--timeout", type=positive_seconds, default=15.0, metavar="SECONDS",
                      help="how long to wait for a frame (default: 15)")
    output_files.add_force_option(grab, "FILE")
    grab.set_defaults(run=grab_command)


def _module(maker):
    """The camera module, or the one-line reason it cannot be imported."""
    try:
        with LibraryOutput() as output:
            return importlib.import_module(MODULES[maker]), None
    except Exception as error:  # a missing SDK shows as ImportError or, for vimba, NameError
        reason = output.last_line() or "%s: %s" % (type(error).__name__, error)
        return None, reason


def _listed(module, verbose):
    with LibraryOutput(verbose):
        return module.listCameras()


def cameras_command(args):
    rows, failures = [], []
    for maker in MAKERS:
        module, reason = _module(maker)
        if module is None:
            failures.append("%s cameras not listed: %s" % (LABELS[maker], reason))
            continue
        try:
            listed = _listed(module, args.verbose)
        except Exception as error:
            failures.append("%s cameras not listed: %s" % (LABELS[maker], error))
            continue
        for entry in listed:
            temperature = None
            if args.temperature and maker == "basler":
                temperature = _temperature(module, entry["serial"], args.verbose)
            rows.append((LABELS[maker], entry["serial"], entry["modelname"], entry["ip"], temperature))
    if args.json:
        _print_json(rows, failures)
    else:
        _print_table(rows)
        if os.environ.get("PYLON_CAMEMU") and not any(row[0] == "Basler" for row in rows):
            print("(the Basler SDK's emulated cameras are not listed; open them by serial number, "
                  "for instance kx grab 0815-0000)")
        for failure in failures:
            print(failure)
    # No camera at all is a finding too: the box is meant to have one.
    return PROBLEM if failures or not rows else 0


def _print_json(rows, failures):
    makers = {label: maker for maker, label in LABELS.items()}
    cameras = [{"maker": makers[label], "serial": serial, "model": model, "ip": ip or None,
                "temperature": temperature} for label, serial, model, ip, temperature in rows]
    print(json.dumps({"cameras": cameras, "problems": failures}, indent=2, allow_nan=False))


def _print_table(rows):
    if not rows:
        print("no cameras found")
        return
    header = ("maker", "serial", "model", "ip", "temperature")
    cells = [header] + [tuple("-" if v is None else ("%.1f C" % v if i == 4 else str(v))
                              for i, v in enumerate(row)) for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    for row in cells:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


def _temperature(module, serial, verbose):
    with LibraryOutput(verbose) as output:
        try:
            with running_camera(module, "basler", serial, output) as cam:
                try:
                    value = float(cam.getTemperature())
                except Exception:  # a camera without the feature, or one that cannot answer
                    return None
                # NaN or Infinity is no reading (and no JSON): none, as for a camera that cannot tell.
                return value if math.isfinite(value) else None
        except CommandError:
            return None


@contextlib.contextmanager
def running_camera(module, maker, serial, output):
    """A running kx_camera, stopped and its thread ended when the block is left."""
    hold = held_back()  # Ctrl-C waits until the object exists and can be stopped
    cam = None
    try:
        try:
            with hold:
                cam = module.kx_camera(serial)
        except SystemExit:  # how the constructor reports a camera it cannot open
            raise CommandError("no %s camera with serial %r could be opened (%s)" % (
                LABELS[maker], serial, output.last_line("not found")), PROBLEM)
        hold.raise_pending()
        yield cam
    finally:
        # Also for a Ctrl-C that lands as the held block is left: the camera
        # exists then, and its thread would hold the process.
        if cam is not None:
            _close(cam)


def _close(cam):
    """Stops the camera's thread and waits for it, so the process can end."""
    cam.stop()
    thread = getattr(cam, "t1", None)
    if thread is not None:
        join_stopped(thread, 15)


def _find_maker(serial, verbose):
    module, _ = _module("alliedvision")
    if module is not None:
        try:
            if any(entry["serial"] == serial for entry in _listed(module, verbose)):
                return "alliedvision"
        except Exception:
            pass
    # The Basler module opens any device with that serial number, also the
    # SDK's emulated ones, which its list leaves out.
    return "basler"


def _wait_for_frame(cam, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        flag, frame = cam.getFlagAndFrame()
        if flag and frame is not None:
            return
        thread = getattr(cam, "t1", None)
        if thread is not None and not thread.is_alive():
            break
        time.sleep(0.02)
    raise CommandError("the camera delivered no frame within %g s" % timeout, PROBLEM)


def grab_command(args):
    import cv2

    output_files.check_output_path(args.output, "output")
    output_files.refuse_replacing([args.output], args.force)
    if not cv2.haveImageWriter(args.output):
        raise CommandError("cannot write images of the kind %r (use .png or .jpg)" % args.output)
    maker = args.maker or _find_maker(args.serial, args.verbose)
    module, reason = _module(maker)
    if module is None:
        raise CommandError("%s cameras are not available: %s" % (LABELS[maker], reason), PROBLEM)
    with LibraryOutput(args.verbose) as output:
        with running_camera(module, maker, args.serial, output) as cam:
            _wait_for_frame(cam, args.timeout)
    # Taken once the stream has ended: an Allied Vision frame is a view on a
    # buffer the API fills again while it streams.
    frame = cam.getFlagAndFrame()[1].copy()
    _write_image(cv2, args.output, frame)
    height, width = frame.shape[:2]
    print("%s camera %s: %dx%d frame written to %s" % (LABELS[maker], args.serial, width, height, args.output))
    return 0


def _write_image(cv2, path, frame):
    """Encoded in memory, then written by the rules of output_files: a FIFO or
    device in place, a file replaced whole with its owner, group and mode."""
    ok, encoded = cv2.imencode(os.path.splitext(path)[1], frame)
    if not ok:
        raise CommandError("could not encode the frame for %r" % path, PROBLEM)
    output_files.write_file(path, encoded.tobytes())
