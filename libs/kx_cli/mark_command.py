"""kx mark: a mark into every running kx record, from another shell (the
asking side of the run directory's sockets; marks.py is the recorder's)."""
import errno
import os
import socket
import stat
import sys

from libs.kx_cli.errors import PROBLEM, CommandError
from libs.kx_cli.marks import (ANSWER_SECONDS, MAX_ANSWER, MAX_TEXT, RUN_DIR_VARIABLE, SOCKET_PREFIX, SOCKET_SUFFIX,
                               _checked_directory, printable, run_directory)


def add_parsers(commands):
    mark = commands.add_parser(
        "mark", help="put a mark into the running kx record (its /marks channel)",
        description="Put a mark, with an optional text, into every kx record that runs for this user. "
                    "The recording keeps the split files around a mark (--keep-around). It reaches the "
                    "recorder over a Unix socket in the run directory ($%s, else $XDG_RUNTIME_DIR/kx, else "
                    "/tmp/kx-UID). Without a running recording it says so and ends with status 1."
                    % RUN_DIR_VARIABLE)
    mark.add_argument("text", nargs="*", metavar="TEXT", help="what the mark says (default: none)")
    mark.set_defaults(run=mark_command)


def _sockets(directory):
    try:
        names = sorted(os.listdir(directory))
    except FileNotFoundError:
        return []
    return [os.path.join(directory, n) for n in names if n.startswith(SOCKET_PREFIX) and n.endswith(SOCKET_SUFFIX)]


def _ask(path, text):
    """The recorder's answer, or None where nobody listens any more."""
    asker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    asker.settimeout(ANSWER_SECONDS)
    try:
        try:
            asker.connect(path)
        except OSError as error:
            if error.errno in (errno.ECONNREFUSED, errno.ENOENT):
                return None
            raise
        asker.sendall(text.encode("utf-8") + b"\n")
        answer = b""
        while not answer.endswith(b"\n") and len(answer) < MAX_ANSWER:
            piece = asker.recv(4096)
            if not piece:
                break
            answer += piece
        return printable(answer[:MAX_ANSWER].decode("utf-8", "replace").strip()) or None
    finally:
        asker.close()


def mark_command(args):
    text = " ".join(args.text).replace("\n", " ")
    size = len(text.encode("utf-8"))
    if size > MAX_TEXT:
        raise CommandError("the mark's text is %d bytes: a mark takes at most %d" % (size, MAX_TEXT))
    directory = _checked_directory(run_directory())
    answers, failures = [], []
    for path in _sockets(directory) if directory is not None else []:
        try:
            answer = _ask(path, text)
        except OSError as error:
            # The others get the mark all the same; this one is named at the end.
            failures.append("cannot reach the recording at %s: %s" % (path, error.strerror or error))
            continue
        if answer is None:
            try:
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    os.remove(path)  # left by a recorder that was killed
            except OSError:
                pass
            continue
        if answer.startswith("error: "):
            failures.append("the recording at %s: %s" % (path, answer[len("error: "):]))
            continue
        answers.append(answer)
    for answer in answers:
        print(answer + (": %s" % printable(text) if text else ""))
    sys.stdout.flush()
    if failures:
        raise CommandError("; ".join(failures), PROBLEM)
    if not answers:
        raise CommandError("no recording is running (no kx record listens in %s)" % (directory or run_directory()),
                           PROBLEM)
    return 0
