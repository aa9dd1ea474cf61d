"""kx mark: a mark into a running kx record, from another shell.

Each running `kx record` listens on a Unix socket of its own in the run
directory ($KX_RUN_DIR, else $XDG_RUNTIME_DIR/kx, else /tmp/kx-UID, made
private to the user), named record-PID.sock. `kx mark TEXT` connects to each
socket there, sends the text as one line and prints the answer: the file
and UTC time of the mark. A socket nobody listens on any more (a recorder
killed with -9) is removed on the way. A signal could not carry the text,
and a socket answers, so `kx mark` knows the mark is in.
"""
import datetime
import errno
import os
import socket
import stat
import tempfile
import threading

from libs.kx_cli.errors import PROBLEM, CommandError

RUN_DIR_VARIABLE = "KX_RUN_DIR"
SOCKET_PREFIX, SOCKET_SUFFIX = "record-", ".sock"
MAX_TEXT = 4096  # bytes of a mark's text; the rest is cut
ANSWER_SECONDS = 10.0


def run_directory():
    chosen = os.environ.get(RUN_DIR_VARIABLE)
    if chosen:
        return chosen
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "kx")
    return os.path.join(tempfile.gettempdir(), "kx-%d" % os.getuid())


def _private_directory(path):
    """The run directory, made if missing; one that another user owns or can write to is refused."""
    try:
        os.makedirs(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o022:
        raise CommandError("the run directory %r is not a private directory of this user" % path, PROBLEM)
    return path


def utc_text(ns):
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
        """Listening; where that cannot be, `problem` says why and the recording goes on without."""
        self.problem = None
        try:
            self._socket = self._listen()
        except (OSError, CommandError) as error:
            self.path = None
            self.problem = "kx mark cannot reach this recording: %s" % (
                getattr(error, "strerror", None) or error)
            return self
        self._thread = threading.Thread(target=self._serve, name="kx-record-marks", daemon=True)
        self._thread.start()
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
            listener.bind(self.path)
            listener.listen(8)
            listener.settimeout(0.25)  # how soon the thread notices the end of the recording
        except BaseException:
            listener.close()
            raise
        return listener
    def __exit__(self, *exc_info):
        self._stopping = True
        if self._thread is not None:
            self._thread.join(5.0)
        if self.path is not None:
            try:
                os.remove(self.path)
            except OSError:
                pass
        if self._socket is not None:
            self._socket.close()
        return False

    def _serve(self):
        while not self._stopping:
            try:
                connection, _ = self._socket.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                connection.settimeout(ANSWER_SECONDS)
                connection.sendall(self._answer(_read_line(connection)).encode("utf-8") + b"\n")
            except OSError:
                pass  # the asker went away: its mark (if any) is in all the same
            finally:
                connection.close()

    def _answer(self, text):
        rec = self.recorder
        try:
            ns = rec.mark(text)
        except RuntimeError:
            return "error: the recording is ending"
        files = rec.status()["files"]
        where = files[-1] if files else rec.path
        return "marked %s at %s" % (where, utc_text(ns))


def _read_line(connection):
    data = b""
    while b"\n" not in data and len(data) <= MAX_TEXT:
        piece = connection.recv(MAX_TEXT + 1)
        if not piece:
            break
        data += piece
    return data.split(b"\n", 1)[0][:MAX_TEXT].decode("utf-8", "replace")


def add_parser(commands):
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
        while not answer.endswith(b"\n"):
            piece = asker.recv(4096)
            if not piece:
                break
            answer += piece
        return answer.decode("utf-8", "replace").strip() or None
    finally:
        asker.close()


def mark_command(args):
    text = " ".join(args.text).replace("\n", " ")
    directory = run_directory()
    answers = []
    for path in _sockets(directory):
        try:
            answer = _ask(path, text)
        except OSError as error:
            raise CommandError("cannot reach the recording at %s: %s" % (path, error.strerror or error), PROBLEM)
        if answer is None:
            try:
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    os.remove(path)  # left by a recorder that was killed
            except OSError:
                pass
            continue
        if answer.startswith("error: "):
            raise CommandError(answer[len("error: "):], PROBLEM)
        answers.append(answer)
    if not answers:
        raise CommandError("no recording is running (no kx record listens in %s)" % directory, PROBLEM)
    for answer in answers:
        print(answer + (": %s" % text if text else ""))
    return 0
