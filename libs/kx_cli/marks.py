"""kx mark: a mark into a running kx record, from another shell.

Each running `kx record` listens on a Unix socket of its own in the run
directory ($KX_RUN_DIR, else $XDG_RUNTIME_DIR/kx, else /tmp/kx-UID, made
private to the user), named record-PID.sock. `kx mark TEXT` connects to each
socket there, sends the text as one line and prints the answer: the file
and UTC time of the mark. A socket nobody listens on any more (a recorder
killed with -9) is removed on the way. A signal could not carry the text,
and a socket answers, so `kx mark` knows the mark is in.
"""
import os
import re
import socket
import stat
import threading
import time

from libs.kx_cli import interrupts
from libs.kx_cli.errors import PROBLEM, CommandError

RUN_DIR_VARIABLE = "KX_RUN_DIR"
SOCKET_PREFIX, SOCKET_SUFFIX = "record-", ".sock"
MAX_TEXT = 4096  # bytes of a mark's text, at most
ANSWER_SECONDS = 10.0  # for the whole of one conversation, either side
MAX_ANSWER = 64 * 1024  # bytes of an answer read at most
CONVERSATIONS = 8  # connections served at once; more are closed unanswered
_CONTROL = re.compile(u"[\x00-\x1f\x7f-\x9f]")


def printable(text):
    """A text from outside (a socket's answer, a file's mark) without control
    characters: it cannot move the cursor, retitle or recolour the terminal."""
    return _CONTROL.sub("", text)


def run_directory():
    chosen = os.environ.get(RUN_DIR_VARIABLE)
    if chosen:
        return chosen
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "kx")
    import tempfile  # here, not at the top: `kx mark` starts without it

    return os.path.join(tempfile.gettempdir(), "kx-%d" % os.getuid())


def _private_directory(path):
    """The run directory, made if missing; one that another user owns or can write to is refused."""
    try:
        os.makedirs(path, 0o700)
    except FileExistsError:
        pass
    return _checked_directory(path)


def _checked_directory(path):
    """The run directory as it is, if it is private to this user (None if missing):
    in one that another user owns or can write to, anyone may have put a socket."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o022:
        raise CommandError("the run directory %r is not a private directory of this user" % path, PROBLEM)
    return path


def utc_text(ns):
    import datetime  # here: `kx mark` starts without it

    moment = datetime.datetime.utcfromtimestamp(ns // 1000000000) + datetime.timedelta(
        microseconds=ns % 1000000000 // 1000)
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] + " UTC"


class MarkListener(object):
    """The socket of a running kx record: each line that comes in is a mark of `recorder`."""

    def __init__(self, recorder):
        self.recorder = recorder
        self.path = None
        self._socket = None
        self._thread = None
        self._stopping = False

    def __enter__(self):
        """Listening; where that cannot be, `problem` says why and the recording goes on without.
        A Ctrl-C meanwhile is held back until the socket is either there and
        known or not made (`interrupted`), so that it is always removed."""
        self.problem = None
        hold = interrupts.held_back()
        with hold:
            try:
                self._socket = self._listen()
            except (OSError, CommandError) as error:
                interrupts.at_forced_exit(self._forget, False)
                self.path = None  # not ours: nothing to remove
                self.problem = "kx mark cannot reach this recording: %s" % (
                    getattr(error, "strerror", None) or error)
            else:
                self._thread = threading.Thread(target=self._serve, name="kx-record-marks", daemon=True)
                self._thread.start()
        self.interrupted = hold.pending
        return self

    def _listen(self):
        directory = _private_directory(run_directory())
        self.path = os.path.join(directory, "%s%d%s" % (SOCKET_PREFIX, os.getpid(), SOCKET_SUFFIX))
        try:
            os.remove(self.path)  # a socket of an earlier process with this id, which has gone
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            # A second Ctrl-C ends the process at once: the socket goes first.
            interrupts.at_forced_exit(self._forget)
            listener.bind(self.path)
            listener.listen(8)
            listener.settimeout(0.25)  # how soon the thread notices the end of the recording
        except BaseException:
            listener.close()
            raise
        return listener

    def _forget(self):
        """The socket file goes (nothing reaches this recording any more)."""
        path, self.path = self.path, None
        interrupts.at_forced_exit(self._forget, False)
        if path is not None:
            try:
                os.remove(path)
            except OSError:
                pass

    def __exit__(self, *exc_info):
        self._forget()  # first: whatever interrupts what follows, no socket is left
        self._stopping = True
        if self._thread is not None:
            self._thread.join(5.0)
        if self._socket is not None:
            self._socket.close()
        return False

    def _serve(self):
        slots = threading.BoundedSemaphore(CONVERSATIONS)
        while not self._stopping:
            try:
                connection, _ = self._socket.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            # Each asker on its own: one that says nothing holds up no other mark.
            if not slots.acquire(False):
                connection.close()
                continue
            threading.Thread(target=self._converse, args=(connection, slots), name="kx-record-mark",
                             daemon=True).start()

    def _converse(self, connection, slots):
        try:
            try:
                text = _read_line(connection, time.monotonic() + ANSWER_SECONDS)
            except ValueError as error:
                answer = "error: %s" % error
            else:
                if text is None:
                    return  # closed or silent before its line's end: nothing is marked
                answer = self._answer(text)
            connection.settimeout(ANSWER_SECONDS)
            connection.sendall(answer.encode("utf-8") + b"\n")
        except OSError:
            pass  # the asker went away: its mark (if any) is in all the same
        finally:
            connection.close()
            slots.release()

    def _answer(self, text):
        rec = self.recorder
        try:
            ns = rec.mark(text)
        except RuntimeError:
            return "error: the recording is ending"
        files = rec.status()["files"]
        where = files[-1] if files else rec.path
        return "marked %s at %s" % (where, utc_text(ns))


def _read_line(connection, deadline):
    """The text of the one line the asker sends; None when it closes or stays
    silent before the line's end; ValueError for a line too long."""
    data = b""
    while b"\n" not in data:
        if len(data) > MAX_TEXT:
            raise ValueError("a mark's text takes at most %d bytes" % MAX_TEXT)
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        connection.settimeout(left)
        try:
            piece = connection.recv(MAX_TEXT + 1)
        except socket.timeout:
            return None
        if not piece:
            return None
        data += piece
    line = data.split(b"\n", 1)[0]
    if len(line) > MAX_TEXT:
        raise ValueError("a mark's text takes at most %d bytes" % MAX_TEXT)
    return line.decode("utf-8", "replace")
