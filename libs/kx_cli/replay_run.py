"""kx replay --run: an application script run against a recording.

The replayed cameras are objects of this process (the simulated Vimba API,
the Basler stand-in SDK), so the script runs here, as `python SCRIPT` runs
it: as __main__, with its own argv and its folder first on the path. Before
it starts, the device modules find the replay where they look up their SDK
and serial port, in their module globals, looked up at each call: the
application opens its cameras by their serials and the receiver on its
usual port, unchanged.
"""
import importlib
import os
import runpy
import sys
import types

from libs.kx_cli.errors import CommandError, describe_os_error

# Where a script (and what it starts) finds the replayed receiver's pseudo-terminal.
GNSS_PORT_VARIABLE = "KX_REPLAY_GNSS_PORT"


def checked_script(path):
    """The script to run, or one line saying why it cannot be run."""
    if os.path.isdir(path):
        raise CommandError("cannot run %r: it is a directory, not a script" % path)
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise CommandError("cannot run the script: %s" % describe_os_error(error))
    return path


def put_in_place(playback, receiver):
    """The recorded devices where the modules look for theirs. Returns lines on what could not be done."""
    notes = []
    vimba = playback.install_alliedvision()
    alliedvision = sys.modules.get("libs.kx_camera_alliedvision")
    if alliedvision is not None:
        # Imported already: it took its names from the vendor's binding.
        for name in vimba.__all__:
            setattr(alliedvision, name, getattr(vimba, name))

    put_basler_in_place(playback.basler_world().activate())

    if receiver is not None:
        os.environ[GNSS_PORT_VARIABLE] = receiver.port
        try:
            kx_gps = importlib.import_module("libs.kx_gps")
        except ImportError as error:
            notes.append("the GNSS module cannot be imported here (%s): a script reads the receiver "
                         "only at $%s" % (error, GNSS_PORT_VARIABLE))
        else:
            from simulated_devices.replay_serial import serial_to

            kx_gps.serial = serial_to(receiver.port, kx_gps.serial, on_open=playback.receiver_opened)
    return notes


def put_basler_in_place(pylon):
    """The Basler stand-in SDK `pylon` where the Basler module looks it up."""
    try:
        basler = importlib.import_module("libs.kx_camera_basler")
    except ImportError as error:
        if error.name != "pypylon":
            raise
        # A desktop without the vendor's SDK: the module imports the stand-in.
        sys.modules["pypylon"] = types.ModuleType("pypylon")
        sys.modules["pypylon"].pylon = sys.modules["pypylon.pylon"] = pylon
        basler = importlib.import_module("libs.kx_camera_basler")
    basler.pylon = pylon
    return basler


def run_script(path, args):
    """Runs the script as __main__ in this process; its exit status as Python gives it.
    Ctrl-C (KeyboardInterrupt) goes on to the caller."""
    saved_argv, saved_path = sys.argv, sys.path[0]
    sys.argv = [path] + list(args)
    sys.path[0] = os.path.dirname(os.path.abspath(path))
    try:
        runpy.run_path(path, run_name="__main__")
        return 0
    except SystemExit as end:
        return exit_status(end.code)
    except Exception as error:
        sys.stdout.flush()
        # The script's own hook, as the interpreter would call it, from the script's frames on.
        tb = _from_script(error.__traceback__, path)
        sys.excepthook(type(error), error.with_traceback(tb), tb)
        return 1
    finally:
        sys.argv = saved_argv
        sys.path[0] = saved_path


def exit_status(code):
    """The status of sys.exit(code): 0 for None, an integer as it is, anything else printed and 1."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    sys.stdout.flush()
    sys.stderr.write("%s\n" % (code,))
    return 1


def _from_script(tb, path):
    """The traceback without the frames of kx and runpy above the script's."""
    at = tb
    while at is not None:
        if at.tb_frame.f_code.co_filename == path:  # runpy compiles it under the name it is given
            return at
        at = at.tb_next
    return tb
