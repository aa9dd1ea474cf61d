"""kx serve: the status page and /metrics of the box's devices, for a box
without the vision application (which embeds libs.kx_status itself)."""
import contextlib
import os
import time

from libs.kx_cli import timesync_command
from libs.kx_cli.camera_commands import LABELS, _module, running_camera
from libs.kx_cli.errors import PROBLEM, CommandError, positive_seconds
from libs.kx_cli.interrupts import held_back
from libs.kx_cli.library_output import LibraryOutput
from libs.kx_cli.record_command import _running_receiver


def _port(text):
    import argparse

    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("%r is not a port number from 0 to 65535" % text)
    return value


def add_parsers(commands):
    serve = commands.add_parser(
        "serve", help="a live status page of the cameras and the GNSS receiver, and /metrics for Prometheus",
        description="Serves a status page of the given devices (newest frames, flags, the fix and its track, "
                    "the log) and /metrics in the OpenMetrics format. Only this machine can reach it unless "
                    "--host says otherwise; any other address needs the token, which is printed.")
    serve.add_argument("--basler", action="append", default=[], metavar="SERIAL",
                       help="a Basler camera to show (may be given more than once)")
    serve.add_argument("--alliedvision", action="append", default=[], metavar="SERIAL",
                       help="an Allied Vision camera to show (may be given more than once)")
    serve.add_argument("--gps", metavar="PORT", help="the GNSS receiver's serial port")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default: 127.0.0.1, this machine only); another one "
                            "needs a token")
    serve.add_argument("--port", type=_port, default=8080, metavar="N", help="port (default: 8080)")
    serve.add_argument("--token-file", metavar="FILE",
                       help="read the token from FILE (default: a new one at each start, printed)")
    serve.add_argument("--metrics-token", action="store_true",
                       help="/metrics needs the token too (default: open, for Prometheus)")
    serve.add_argument("--models", metavar="DIR",
                       help="also show the model that kx model sync keeps in DIR (and kx_model_* in /metrics)")
    serve.add_argument("--seconds", type=positive_seconds, default=None, metavar="N",
                       help="stop after N seconds (default: run until Ctrl-C)")
    timesync_command.add_timesync_option(serve)
    serve.set_defaults(run=serve_command)


def _needs_server_packages():
    try:
        import prometheus_client  # noqa: F401
    except ImportError:
        raise CommandError("kx serve needs prometheus_client, which is not installed (pip install "
                           "'kx-libs[serve]')", PROBLEM)


def serve_command(args):
    if not (args.basler or args.alliedvision or args.gps or args.models):
        raise CommandError("nothing to show: give --basler, --alliedvision, --gps or --models")
    if args.token_file is not None and not os.path.isfile(args.token_file):
        raise CommandError("token file %r does not exist" % args.token_file)
    timesync_command.check_timesync_option(args)
    _needs_server_packages()
    from libs.kx_status import StatusServer

    with LibraryOutput(args.verbose) as output, contextlib.ExitStack() as devices:
        cameras, receivers = [], []
        for maker, serials in (("basler", args.basler), ("alliedvision", args.alliedvision)):
            for serial in serials:
                module, reason = _module(maker)
                if module is None:
                    raise CommandError("%s cameras are not available: %s" % (LABELS[maker], reason), PROBLEM)
                cameras.append(devices.enter_context(running_camera(module, maker, serial, output)))
        if args.gps:
            receivers.append(devices.enter_context(_running_receiver(args.gps, output)))
            if args.timesync:
                devices.enter_context(timesync_command.running_timesync(receivers[-1], args.timesync, args))
        try:
            server = StatusServer(cameras=cameras, receivers=receivers, host=args.host, port=args.port,
                                  token_file=args.token_file, metrics_token=args.metrics_token,
                                  model_dir=args.models)
            server.start()
        except OSError as error:
            raise CommandError("cannot serve on %s port %d: %s" % (args.host, args.port,
                                                                   error.strerror or error), PROBLEM)
        except ValueError as error:
            raise CommandError(str(error))
        try:
            out = output.out
            out.write("serving the status page at %s (metrics at /metrics%s); Ctrl-C ends it\n" % (
                server.url, ", token needed" if server.metrics_token else ""))
            out.flush()
            started = time.monotonic()
            while args.seconds is None or time.monotonic() - started < args.seconds:
                time.sleep(0.2)
        finally:
            with held_back():
                server.stop()
    return 0
