"""kx: the operator's command for the vision box.

Every subcommand fails with one line on standard error and exit status 2 on
bad input, and ends cleanly on Ctrl-C (status 130), leaving no thread, port
or partial file behind.
"""
import argparse
import os
import sys

from libs.kx_cli import camera_commands, container_commands, doctor, gps_command
from libs.kx_cli import record_commands
from libs.kx_cli.errors import BAD_INPUT, INTERRUPTED, PROBLEM, CommandError, describe_os_error
from libs.kx_cli.interrupts import terminate_as_interrupt


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, not argparse's usage block."""

    def error(self, message):
        self.exit(BAD_INPUT, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


def build_parser():
    parser = _Parser(prog="kx", description="Operator's tools for the vision box: model containers, "
                                            "cameras, GNSS receiver, and a check of what the box needs.")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="also show the lines the library itself prints")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    container_commands.add_parsers(commands)
    camera_commands.add_parsers(commands)
    gps_command.add_parser(commands)
    doctor.add_parser(commands)
    record_commands.add_parsers(commands)
    return parser


def _fail(message, status):
    sys.stdout.flush()
    sys.stderr.write("kx: error: %s\n" % " ".join(str(message).split()))
    return status


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    terminate_as_interrupt()
    try:
        return args.run(args)
    except CommandError as error:
        return _fail(error, error.status)
    except KeyboardInterrupt:
        sys.stdout.flush()
        sys.stderr.write("\nkx: interrupted\n")
        return INTERRUPTED
    except BrokenPipeError:
        # `kx gps | head`: the reader has gone; say nothing more.
        _silence_stdout()
        return PROBLEM
    except OSError as error:
        return _fail(describe_os_error(error), BAD_INPUT)
    except (ValueError, TypeError, UnicodeError) as error:
        return _fail(error, BAD_INPUT)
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
