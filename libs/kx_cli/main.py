"""kx: the operator's command for the vision box.

Every subcommand fails with one line on standard error. The exit status means
one thing (see errors.py): 2 for usage and bad arguments only, 1 when the
command ran and found a problem, 130 on Ctrl-C, which leaves no thread, port
or partial file behind.
"""
import argparse
import importlib
import os
import sys

from libs.kx_cli.errors import BAD_INPUT, INTERRUPTED, PROBLEM, STATUS_HELP, CommandError, describe_os_error
from libs.kx_cli.interrupts import terminate_as_interrupt


# Each subcommand's module, imported only when that subcommand runs (or for
# `kx --help`), so that `kx mark` does not pay for numpy, OpenCV or the
# recorder. A module defines add_parsers(commands), which adds its
# subcommands' parsers (their arguments beside the code that runs them, with
# set_defaults(run=...)), and imports nothing heavy at module level.
# A new subcommand is one line here, in the order `kx --help` lists it, plus
# its module, e.g. ("publish", "libs.kx_cli.publish_command"); a module that
# adds several subcommands is named on each of them; nested ones (`kx fleet
# find`) are one line for the first word, as `simulate` is. Heavy packages are
# imported in the function that runs. `info` is the container's, which
# info_command extends to recordings.
COMMANDS = (
    ("pack", "libs.kx_cli.container_commands"),
    ("unpack", "libs.kx_cli.container_commands"),
    ("info", "libs.kx_cli.info_command"),
    ("keygen", "libs.kx_cli.container_commands"),
    ("verify", "libs.kx_cli.container_commands"),
    ("cameras", "libs.kx_cli.camera_commands"),
    ("grab", "libs.kx_cli.camera_commands"),
    ("gps", "libs.kx_cli.gps_command"),
    ("doctor", "libs.kx_cli.doctor"),
    ("simulate", "libs.kx_cli.simulate_command"),
    ("record", "libs.kx_cli.record_command"),
    ("replay", "libs.kx_cli.replay_command"),
    ("mark", "libs.kx_cli.mark_command"),
    ("export", "libs.kx_cli.export_command"),
    ("serve", "libs.kx_cli.serve_command"),
    ("publish", "libs.kx_cli.fleet_commands"),
    ("model", "libs.kx_cli.fleet_commands"),
    ("fleet", "libs.kx_cli.fleet_commands"),
    ("upload", "libs.kx_cli.fleet_commands"),
    ("timesync", "libs.kx_cli.timesync_command"),
)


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


def build_parser(argv=None):
    """The parser of every subcommand; given the arguments, only that of the
    one they name (the others could not be reached by them)."""
    parser = _Parser(prog="kx", description="Operator's tools for the vision box: model containers, "
                                            "cameras, GNSS receiver, recordings, and a check of what the box needs.",
                     epilog=STATUS_HELP)
    _add_global_options(parser, False)
    parser.add_argument("--version", action=_Versions,
                        help="show the package's version in one line, then exit (kx doctor: each module's)")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    chosen = _chosen_modules(argv)
    added = set()
    for name, module_name in COMMANDS:
        if (chosen is None or module_name in chosen) and module_name not in added:
            added.add(module_name)
            importlib.import_module(module_name).add_parsers(commands)
    _share_global_options(commands)
    return parser


def _chosen_modules(argv):
    """The module of the subcommand argv names; an empty set when it names
    none and asks for no help (`kx --version`, `kx -v`); None (every module)
    for help, for a name kx does not know (its error lists them all), and
    without argv (the reference docs)."""
    if argv is None:
        return None
    names = dict(COMMANDS)
    for word in argv:
        if word in ("-v", "--verbose", "--version"):
            continue  # the global options take no value
        if word.startswith("-"):  # help (-h, -vh, --he), `--`, or one argparse is to refuse
            return None
        return {names[word]} if word in names else None
    return set()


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
        args = build_parser(sys.argv[1:] if argv is None else argv).parse_args(argv)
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
