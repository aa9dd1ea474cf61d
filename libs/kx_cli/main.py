"""kx: the operator's command for the vision box.

Every subcommand fails with one line on standard error. The exit status means
one thing (see errors.py): 2 for usage and bad arguments only, 1 when the
command ran and found a problem, 130 on Ctrl-C, which leaves no thread, port
or partial file behind.
"""
import argparse
import os
import sys

from libs.kx_cli import camera_commands, container_commands, doctor, gps_command, simulate_command
from libs.kx_cli import export_command, fleet_commands, record_commands, serve_command, timesync_command
from libs.kx_cli.errors import BAD_INPUT, INTERRUPTED, PROBLEM, STATUS_HELP, CommandError, describe_os_error
from libs.kx_cli.interrupts import terminate_as_interrupt


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, not argparse's usage block."""

    def error(self, message):
        self.exit(BAD_INPUT, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


class _Versions(argparse.Action):
    """--version: one line, the package's; `kx doctor` has each module's."""

    def __init__(self, option_strings, dest, **kwargs):
        argparse.Action.__init__(self, option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        from libs.kx_cli.versions import version_line

        print(version_line())
        parser.exit(0)


def _add_global_options(parser, default):
    # On the main parser with its default; on each subcommand without one,
    # so `kx gps -v` sets it and `kx -v gps` is not undone by the subcommand.
    parser.add_argument("-v", "--verbose", action="store_true", default=default,
                        help="also show the lines the library itself prints")


def build_parser():
    parser = _Parser(prog="kx", description="Operator's tools for the vision box: model containers, "
                                            "cameras, GNSS receiver, recordings, and a check of what the box needs.",
                     epilog=STATUS_HELP)
    _add_global_options(parser, False)
    parser.add_argument("--version", action=_Versions,
                        help="show the package's version in one line, then exit (kx doctor: each module's)")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    container_commands.add_parsers(commands)
    camera_commands.add_parsers(commands)
    gps_command.add_parser(commands)
    doctor.add_parser(commands)
    simulate_command.add_parser(commands)
    record_commands.add_parsers(commands)
    export_command.add_parser(commands)
    serve_command.add_parser(commands)
    fleet_commands.add_parsers(commands)
    timesync_command.add_parser(commands)
    _share_global_options(commands)
    return parser


def _share_global_options(commands):
    pending = list(commands.choices.values())
    while pending:
        subparser = pending.pop()
        _add_global_options(subparser, argparse.SUPPRESS)
        if subparser.epilog is None:
            subparser.epilog = STATUS_HELP
        for action in subparser._actions:  # nested commands (`kx simulate gnss`)
            if isinstance(action, argparse._SubParsersAction):
                pending.extend(action.choices.values())


def _fail(message, status):
    sys.stdout.flush()
    sys.stderr.write("kx: error: %s\n" % " ".join(str(message).split()))
    return status


def _interrupted():
    sys.stdout.flush()
    sys.stderr.write("\nkx: interrupted\n")
    return INTERRUPTED


def main(argv=None):
    try:
        args = build_parser().parse_args(argv)
    except KeyboardInterrupt:
        return _interrupted()
    terminate_as_interrupt()
    try:
        return args.run(args)
    except CommandError as error:
        return _fail(error, error.status)
    except KeyboardInterrupt:
        return _interrupted()
    except BrokenPipeError:
        # `kx gps | head`: the reader has gone; say nothing more.
        _silence_stdout()
        return PROBLEM
    # Arguments are checked before a command starts (status 2); what fails
    # after that is a problem the command found, such as a damaged container.
    except OSError as error:
        return _fail(describe_os_error(error), PROBLEM)
    except SystemExit as error:  # a module ending its start-up; never taken for success
        return _fail("the library ended the command (exit status %s)" % (error.code,), PROBLEM)
    except Exception as error:  # never a traceback for the operator
        return _fail("%s: %s" % (type(error).__name__, error), PROBLEM)


def _silence_stdout():
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
