"""The status server: one page of the box's devices, and /metrics.

The standard library's ThreadingHTTPServer: it is on the box's Python 3.7
already, needs no extra package (only prometheus_client, for the format),
and one thread per connection is plenty for a bounded handful of clients.
Observe-only: every endpoint reads, none changes anything.
"""
import hmac
import io
import ipaddress
import json
import re
import secrets
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from libs.kx_status import metrics, page
from libs.kx_status.watch import Watcher

MAX_URL = 2048
MAX_CLIENTS = 16  # connections at once; one more gets 503
MAX_STREAMS = 4  # event streams (open pages) at once
REQUEST_SECONDS = 10.0  # a request's line and headers arrive within this, or 408
EVENT_SECONDS = 0.25  # an open page hears of changes at most this often
IMAGE_FPS = 5.0  # frames a second a camera's picture is encoded at most, whatever the clients
IMAGE_WIDTH = 640
LOG_BACKLOG = 50
WRITE_SECONDS = 30.0
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")
_HOST_HEADER = re.compile(r"(?:\[(?P<v6>[0-9a-f:.]+)\]|(?P<name>[^:\[\]]+))(?::[0-9]{0,5})?\Z", re.ASCII)
_CAMERA = re.compile(r"/camera/([0-9]{1,4})\.jpg\Z", re.ASCII)


def is_loopback(host):
    """A listed name of this machine, or a literal loopback address (never a
    name that merely starts like one: 127.evil.example is anybody's)."""
    if host in LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def host_is_loopback(header):
    """Whether a Host header's value (name or address, with or without a port) names this machine."""
    found = _HOST_HEADER.match(header.strip().lower())
    if found is None:
        return False
    return is_loopback(found.group("v6") or found.group("name"))


def _icon():
    """A 16x16 favicon: a green dot, as a 32-bit BMP inside an ICO."""
    import struct

    size = 16
    pixels = bytearray()
    for y in range(size):  # bottom row first
        for x in range(size):
            inside = (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 49
            pixels += b"\x4a\xa3\x16\xff" if inside else b"\x00\x00\x00\x00"
    mask = b"\x00" * (4 * size)  # rows of 32 bits: the alpha channel says it all
    bmp = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = bmp + bytes(pixels) + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22) + image


FAVICON = _icon()


class _Picture(object):
    """A camera's newest frame as a scaled JPEG, made at most IMAGE_FPS times a second."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seq = -1
        self.made = 0.0
        self.jpeg = None
        self.wall = None


class _HttpServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 16

    def __init__(self, address, status):
        self.status = status
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.clients = 0
        self.count_lock = threading.Lock()
        ThreadingHTTPServer.__init__(self, address, _Handler)

    def process_request(self, request, client_address):
        with self.count_lock:
            full = self.clients >= self.status.max_clients
            if not full:
                self.clients += 1
        if full:
            # Answered here, without a thread: a browser left open cannot starve the box.
            self.status.refused += 1
            body = b"busy: too many clients\n"
            try:
                request.settimeout(1.0)
                request.sendall(b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 5\r\n"
                                b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            ThreadingHTTPServer.process_request(self, request, client_address)
        except BaseException:
            self._release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            ThreadingHTTPServer.process_request_thread(self, request, client_address)
        finally:
            self._release()

    def _release(self):
        with self.count_lock:
            self.clients -= 1

    def handle_error(self, request, client_address):
        pass  # a client that went away is no news; the server goes on


class _DeadlineReader(io.RawIOBase):
    """The connection's bytes, each read bounded by what is left of the
    request's time: a sender that drips a byte at a time is cut off too."""

    def __init__(self, sock):
        io.RawIOBase.__init__(self)
        self.sock = sock
        self.deadline = None

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("request not received in time")
            self.sock.settimeout(left)
        return self.sock.recv_into(buffer)


class _Handler(BaseHTTPRequestHandler):
    server_version = "kx-status"
    sys_version = ""
    protocol_version = "HTTP/1.0"

    def setup(self):
        BaseHTTPRequestHandler.setup(self)
        self.answered = False
        self.linger = False
        # What an answer needs before a request line has been read.
        self.requestline, self.request_version, self.command = "", "HTTP/1.0", ""
        self.reader = _DeadlineReader(self.connection)
        self.reader.deadline = time.monotonic() + self.server.status.request_seconds
        self.rfile.close()  # the socket's own file, else it keeps the socket open
        self.rfile = io.BufferedReader(self.reader)

    def finish(self):
        try:
            BaseHTTPRequestHandler.finish(self)
            if self.linger:
                # The client may still be sending what we did not read: reading
                # it for a moment lets our answer reach it, rather than a reset.
                self.connection.shutdown(socket.SHUT_WR)
                self.connection.settimeout(0.2)
                end = time.monotonic() + 1.0
                while time.monotonic() < end and self.connection.recv(65536):
                    pass
        except OSError:
            pass

    def log_message(self, format, *args):
        pass  # no line per request on the box's output

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(MAX_URL + 64)
            if len(self.raw_requestline) > MAX_URL + 32:
                self.requestline, self.request_version, self.command = "", "HTTP/1.0", ""
                return self._fail(414, "request line too long")
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.reader.deadline = None
            # A page that stops reading ends its stream, rather than hold a place for ever.
            self.connection.settimeout(WRITE_SECONDS)
            if self.command not in ("GET", "HEAD"):
                return self._fail(405, "read-only: GET only", [("Allow", "GET, HEAD")])
            self._route()
        except (socket.timeout, ConnectionError):
            if not self.answered:
                self._fail(408, "request not received in time")
        except OSError:
            pass
        except Exception:
            # A request we did not foresee still gets an answer, never silence.
            self._fail(500, "internal error")
        finally:
            self.close_connection = True
            try:
                self.wfile.flush()
            except OSError:
                pass

    # BaseHTTPRequestHandler's own errors (bad request line, too many headers)
    def send_error(self, code, message=None, explain=None):
        self._fail(code, message or self.responses.get(code, ("error",))[0])

    def _fail(self, code, text, headers=()):
        self.close_connection = True
        self.linger = code in (400, 408, 414, 431)
        if self.answered:
            return
        body = ("%s\n" % text).encode("utf-8")
        if getattr(self, "request_version", "HTTP/0.9") == "HTTP/0.9":
            self.request_version = "HTTP/1.0"  # always a status line, whatever was sent
        try:
            self._start(code, "text/plain; charset=utf-8", len(body), headers)
            if getattr(self, "command", "") != "HEAD":
                self.wfile.write(body)
        except OSError:
            pass

    def _start(self, code, content_type, length=None, headers=()):
        self.answered = True
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def _send(self, content_type, body, headers=()):
        self._start(200, content_type, len(body), headers)
        if self.command != "HEAD":
            self.wfile.write(body)

    def _route(self):
        status = self.server.status
        if len(self.path) > MAX_URL:
            return self._fail(414, "URL too long")
        url = urlsplit(self.path)
        path = url.path
        hosts = self.headers.get_all("Host") or []
        if len(hosts) > 1:
            return self._fail(400, "more than one Host header")
        if status.token is None and hosts and not host_is_loopback(hosts[0]):
            # Without a token only this machine's own names: another site's
            # page cannot read ours through a name that points here.
            return self._fail(403, "Host must name this machine (or use a token)")
        if path == "/metrics":
            if status.metrics_token and not self._authorized(url):
                return self._fail(401, "token required")
            body, content_type = status.scrape(self.headers.get("Accept"))
            return self._send(content_type, body, [("Vary", "Accept")])
        if path == "/favicon.ico":  # asked for by every browser, without the token
            return self._send("image/x-icon", FAVICON)
        if path not in ("/", "/events", "/state.json") and not path.startswith("/camera/"):
            return self._fail(404, "no such page")
        if not self._authorized(url):
            return self._fail(401, "token required")
        if path == "/":
            return self._send("text/html; charset=utf-8", page.PAGE,
                              [("Content-Security-Policy", "default-src 'self'; style-src 'unsafe-inline'; "
                                                           "script-src 'unsafe-inline'; img-src 'self' blob:")])
        if path == "/state.json":
            return self._send("application/json", json.dumps(status.watcher.snapshot()).encode("utf-8"))
        if path == "/events":
            return self._events(url)
        return self._picture(path)

    def _authorized(self, url):
        token = self.server.status.token
        if token is None:
            return True
        given = parse_qs(url.query).get("token", [""])[0]
        header = self.headers.get("Authorization", "")
        if header.startswith("Bearer "):
            given = header[len("Bearer "):].strip()
        return hmac.compare_digest(given.encode("utf-8"), token.encode("utf-8"))

    def _picture(self, path):
        status = self.server.status
        # ASCII digits only: "²" and "١" are digits to str.isdigit, and int() takes the latter.
        found = _CAMERA.match(path)
        if found is None or int(found.group(1)) >= len(status.watcher.cameras):
            return self._fail(404, "no such camera")
        jpeg, wall, seq = status.picture(int(found.group(1)))
        if jpeg is None:
            return self._fail(404, "no frame yet")
        self._send("image/jpeg", jpeg, [("X-Frame-Time", "%.6f" % wall), ("X-Frame-Seq", str(seq))])

    def _events(self, url):
        status = self.server.status
        if self.command == "HEAD":  # the headers a stream would start with, and no stream
            return self._start(200, "text/event-stream")
        if not status._open_stream():
            return self._fail(503, "busy: too many open pages", [("Retry-After", "5")])
        try:
            self._start(200, "text/event-stream")
            watcher = status.watcher
            log_after = max(0, watcher.log_seq - LOG_BACKLOG)
            track_after = 0.0
            seen = -1
            while not status.stopping:
                with watcher.changed:
                    if watcher.version == seen:
                        watcher.changed.wait(1.0)
                    seen = watcher.version
                if status.stopping:
                    break
                state = watcher.snapshot(log_after, track_after)
                if state["logs"]:
                    log_after = state["logs"][-1]["seq"]
                for rx in state["gnss"]:
                    if rx["track"]:
                        track_after = max(track_after, rx["track"][-1][0])
                self.wfile.write(b"event: state\ndata: " + json.dumps(state).encode("utf-8") + b"\n\n")
                self.wfile.flush()
                # At most a few updates a second, however fast the cameras.
                if status._stop_event.wait(status.event_seconds):
                    break
        except OSError:
            pass  # the page was closed
        finally:
            status._close_stream()


class StatusServer(object):
    """The status page and /metrics of the given devices, on host:port.

    cameras: kx_camera objects of either camera module; receivers: kx_gps
    objects; recorder: a running libs.kx_record Recorder or None. A host other
    than a loopback address needs a token: `token`, else read from
    `token_file`, else made at start (see `url`). metrics_token: /metrics
    needs the token too (else it is open, for Prometheus). stall_seconds: a
    camera without a new frame for this long shows as down.
    """

    def __init__(self, cameras=(), receivers=(), recorder=None, host="127.0.0.1", port=8080, token=None,
                 token_file=None, metrics_token=False, stall_seconds=2.0, max_clients=MAX_CLIENTS,
                 max_streams=MAX_STREAMS, request_seconds=REQUEST_SECONDS, event_seconds=EVENT_SECONDS,
                 image_fps=IMAGE_FPS, disk_path=None, model_dir=None):
        self.host = host
        self.port = int(port)
        if token is None and token_file is not None:
            with open(token_file) as f:
                token = f.read().strip()
            if not token:
                raise ValueError("token file %r is empty" % token_file)
        if token is None and not is_loopback(host):
            token = secrets.token_urlsafe(18)
        self.token = token
        self.metrics_token = bool(metrics_token) and token is not None
        self.max_clients = int(max_clients)
        self.max_streams = int(max_streams)
        self.request_seconds = float(request_seconds)
        self.event_seconds = float(event_seconds)
        self.image_fps = float(image_fps)
        self.watcher = Watcher(cameras, receivers, recorder, stall_seconds=stall_seconds, disk_path=disk_path)
        self.watcher.model_dir = model_dir  # the model sync's folder (libs.kx_fleet), shown when given
        self.registry = metrics.registry_for(self.watcher)
        self.pictures = [_Picture() for _ in self.watcher.cameras]
        self.stopping = False
        self.refused = 0
        self.scrapes = 0
        self._stop_event = threading.Event()
        self._streams = 0
        self._lock = threading.Lock()
        self._http = None
        self._threads = []

    # -- life --

    def start(self):
        self._http = _HttpServer((self.host, self.port), self)
        self.port = self._http.server_address[1]  # port 0: the one the system gave
        self.watcher.start()
        serve = threading.Thread(target=self._http.serve_forever, kwargs={"poll_interval": 0.5},
                                 name="kx-status-http", daemon=True)
        self._threads = [serve]
        for thread in self._threads:
            thread.start()
        return self

    def stop(self):
        if self._http is None or self.stopping:
            return
        self.stopping = True
        self._stop_event.set()
        self.watcher.stop()  # wakes the event streams
        self._http.shutdown()
        self._http.server_close()
        for thread in self._threads:
            thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
        return False

    @property
    def url(self):
        host = self.host if ":" not in self.host else "[%s]" % self.host
        if host in ("0.0.0.0", "::", "[::]"):
            host = socket.gethostname()
        return "http://%s:%d/%s" % (host, self.port, "?token=" + self.token if self.token else "")

    # -- what the handlers ask --

    def scrape(self, accept=None):
        """(body, content type) of /metrics in the format the Accept header asks for."""
        self.scrapes += 1
        return metrics.exposition(self.registry, accept)

    def picture(self, index):
        """(JPEG bytes, publication time, frame number) of a camera's newest frame; (None, None, 0) before one."""
        import cv2

        cam = self.watcher.cameras[index]
        pic = self.pictures[index]
        with pic.lock:
            frame, seq, wall = cam.frame, cam.seq, cam.frame_wall
            if frame is None:
                return None, None, 0
            now = time.monotonic()
            if seq != pic.seq and now - pic.made >= 1.0 / self.image_fps:
                # An Allied Vision frame is the API's buffer, filled again ten
                # frames later: read here at once (a few ms), it needs no copy.
                height, width = frame.shape[:2]
                if width > IMAGE_WIDTH:
                    frame = cv2.resize(frame, (IMAGE_WIDTH, max(1, height * IMAGE_WIDTH // width)),
                                       interpolation=cv2.INTER_AREA)
                ok, jpeg = cv2.imencode(".jpg", frame, [int(cv2.IMWRITE_JPEG_QUALITY), 80])
                if ok:
                    pic.jpeg, pic.seq, pic.wall, pic.made = jpeg.tobytes(), seq, wall, now
            return pic.jpeg, pic.wall, pic.seq

    def _open_stream(self):
        with self._lock:
            if self._streams >= self.max_streams:
                self.refused += 1
                return False
            self._streams += 1
            return True

    def _close_stream(self):
        with self._lock:
            self._streams -= 1
