"""The status server on the simulated Allied Vision camera and a simulated
receiver on a pseudo-terminal: what a stranger on the network gets, what a
real Prometheus scrapes, and what a person sees in headless Chromium."""
import http.client
import io
import json
import logging
import os
import re
import socket
import subprocess
import sys
import time
import types

import cv2
import numpy as np
import pytest

from libs.kx_record import Recorder
from libs.kx_status import StatusServer
from simulated_devices.gnss_drive import Drive
from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.alliedvision_helpers import cameras, clock, system  # noqa: F401
from tests.device_helpers import wait_until
from tests.gps_helpers import receivers  # noqa: F401
from tests.status_helpers import ROOT, Prometheus, browser, needs_program

SERIAL = "50-0536"
TOKEN = "s3cret-token"
OPENMETRICS = "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"


@pytest.fixture
def camera(system, cameras):  # noqa: F811
    system.add_camera(SERIAL, model="1800 U-240c", width=320, height=240, fps=20)
    cam = cameras(SERIAL)
    assert wait_until(lambda: cam.getFlagAndFrame()[1] is not None)
    return cam


class Fix(object):
    """What the simulated receiver sends next; a test changes it as it goes."""

    def __init__(self):
        self.values = dict(lat=481370000, lon=115750000, numSV=9, fixType=3, hAcc=1500, gSpeed=5000,
                           headMot=9000000)

        self.drive = None

    def __call__(self, index):
        if self.drive is not None:  # through town, for a track to see
            return self.drive[index % len(self.drive)]
        return dict(self.values)


@pytest.fixture
def fix():
    return Fix()


@pytest.fixture
def wire(fix):
    """The simulated receiver at the far end of the pseudo-terminal, streaming `fix`."""
    with SimulatedReceiver(baudrate=115200) as simulated:
        simulated.stream(rate_hz=5, values=fix)
        yield simulated
        simulated.stop_streams()


@pytest.fixture
def receiver(wire, receivers):  # noqa: F811
    rx = receivers("NAV-PVT", wire.port)
    assert wait_until(lambda: rx.flag)
    return rx


@pytest.fixture
def standin_module(monkeypatch):
    """A device module of the tests' own: the status server listens to its logger `l`."""
    module = types.ModuleType("kx_standin")
    module.l = logging.getLogger("kx_standin")
    module.l.setLevel(logging.DEBUG)
    monkeypatch.setitem(sys.modules, "kx_standin", module)
    return module


class QuietCamera(object):
    """A camera of the stand-in module that has not delivered a frame."""
    __module__ = "kx_standin"

    def __init__(self, serial):
        self.serial = serial

    def getSerial(self):
        return self.serial

    def getFlagAndFrame(self):
        return False, None


@pytest.fixture
def serve():
    made = []

    def make(*args, **kwargs):
        kwargs.setdefault("port", 0)
        server = StatusServer(*args, **kwargs).start()
        made.append(server)
        return server

    yield make
    for server in made:
        server.stop()


def request(server, raw, read_seconds=30.0):
    """The status line of the answer to `raw` bytes, sent as they are."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=read_seconds) as s:
        s.sendall(raw)
        answer = b""
        while b"\r\n" not in answer:
            piece = s.recv(4096)
            if not piece:
                break
            answer += piece
    return answer.split(b"\r\n", 1)[0].decode("latin-1")


def get(server, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read() if "event-stream" not in (response.getheader(
            "Content-Type") or "") else b""
    finally:
        conn.close()


SAFETY = [
    ("page without token", b"GET / HTTP/1.0\r\n\r\n", 401),
    ("page with a wrong token", b"GET /?token=s3cret-tokeX HTTP/1.0\r\n\r\n", 401),
    ("page with the token", b"GET /?token=" + TOKEN.encode() + b" HTTP/1.0\r\n\r\n", 200),
    ("page with the token as a header", b"GET / HTTP/1.0\r\nAuthorization: Bearer " + TOKEN.encode()
     + b"\r\n\r\n", 200),
    ("events without token", b"GET /events HTTP/1.0\r\n\r\n", 401),
    ("image without token", b"GET /camera/0.jpg HTTP/1.0\r\n\r\n", 401),
    ("state without token", b"GET /state.json HTTP/1.0\r\n\r\n", 401),
    ("metrics are open", b"GET /metrics HTTP/1.0\r\n\r\n", 200),
    ("unknown path", b"GET /etc/passwd HTTP/1.0\r\n\r\n", 404),
    ("unknown camera", b"GET /camera/7.jpg?token=" + TOKEN.encode() + b" HTTP/1.0\r\n\r\n", 404),
    ("a change is refused", b"POST /?token=" + TOKEN.encode() + b" HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 405),
    ("delete is refused", b"DELETE / HTTP/1.0\r\n\r\n", 405),
    ("long URL", b"GET /?" + b"a" * 3000 + b" HTTP/1.0\r\n\r\n", 414),
    ("endless request line", b"GET /" + b"a" * 100000 + b" HTTP/1.0\r\n\r\n", 414),
    ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n", 400),
    ("too many headers", b"GET / HTTP/1.0\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(150)) + b"\r\n", 431),
    ("slow sender", b"GET / HTTP/1.0\r\nHost: x", 408),
    # A digit to str.isdigit that int() refuses once gave no answer at all.
    ("camera named by a superscript two", b"GET /camera/\xb2.jpg?token=" + TOKEN.encode() + b" HTTP/1.0\r\n\r\n",
     404),
    ("the same, percent-encoded", b"GET /camera/%C2%B2.jpg?token=" + TOKEN.encode() + b" HTTP/1.0\r\n\r\n", 404),
    ("two Host headers", b"GET /?token=" + TOKEN.encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: x.example\r\n\r\n",
     400),
    ("the browser's icon, without the token", b"GET /favicon.ico HTTP/1.0\r\n\r\n", 200),
]


def test_bad_requests_get_their_status_and_the_server_keeps_serving(serve, camera):
    server = serve(cameras=[camera], token=TOKEN, request_seconds=2.0)
    assert wait_until(lambda: server.watcher.cameras[0].seq > 0)
    got = [(name, request(server, raw)) for name, raw, _ in SAFETY]
    expected = [(name, "HTTP/1.0 %d" % status) for name, _, status in SAFETY]
    assert [(n, s[:12]) for n, s in got] == expected
    # A sender that drips its headers a byte at a time is cut off all the same.
    with socket.create_connection(("127.0.0.1", server.port), timeout=0.3) as s:
        answer = b""
        for byte in b"GET / HTTP/1.0\r\nX-Slow: " + b"a" * 200:
            try:
                s.sendall(bytes([byte]))
                answer += s.recv(100)
            except socket.timeout:
                continue
            except OSError:
                break
            if answer:
                break
    assert answer.startswith(b"HTTP/1.0 408"), answer
    # Still serving, the picture too.
    status, body = get(server, "/camera/0.jpg?token=" + TOKEN)
    assert status == 200 and body[:2] == b"\xff\xd8"


def test_metrics_can_need_the_token(serve, camera):
    server = serve(cameras=[camera], token=TOKEN, metrics_token=True)
    assert get(server, "/metrics")[0] == 401
    status, body = get(server, "/metrics", {"Authorization": "Bearer " + TOKEN, "Accept": OPENMETRICS})
    assert status == 200 and body.endswith(b"# EOF\n")


@pytest.mark.parametrize("host, status", [
    ("127.0.0.1:%d", 200), ("localhost:%d", 200), ("[::1]:%d", 200), ("127.0.0.1", 200), ("LocalHost", 200),
    ("127.3.2.1:%d", 200),  # all of 127/8 is this machine
    ("attacker.example:%d", 403), ("10.0.0.7", 403),
    # Names that a rebinding attacker's DNS answers with 127.0.0.1: names, not addresses.
    ("127.evil.com", 403), ("127.0.0.1.nip.io:%d", 403), ("localhost.evil.com", 403), ("127.1", 403),
    ("[::ffff:127.0.0.1]:%d", 403), ("127.0.0.1:%d@evil.com", 403), ("[::1]evil.com", 403)])
def test_without_a_token_only_this_machines_names_are_served(serve, host, status):
    server = serve()
    header = {"Host": host % server.port if "%" in host else host}
    assert get(server, "/", header)[0] == status and get(server, "/metrics", header)[0] == status


@pytest.mark.parametrize("hosts", [("127.0.0.1", "127.0.0.1"), ("127.0.0.1", "rebound.example")])
def test_a_request_with_two_host_headers_is_refused(serve, hosts):
    server = serve()
    raw = b"GET /state.json HTTP/1.0\r\n" + b"".join(b"Host: %s\r\n" % h.encode() for h in hosts) + b"\r\n"
    assert request(server, raw).startswith("HTTP/1.0 400")


def test_head_of_the_event_stream_is_its_headers_alone(serve, camera):
    server = serve(cameras=[camera])
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"HEAD /events HTTP/1.0\r\n\r\n")
        answer = b""
        end = time.monotonic() + 30.0  # a stream never ends: read for a while, then look
        while time.monotonic() < end:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                break
            answer += piece
    head, body = answer.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.0 200") and b"text/event-stream" in head and body == b""


def test_the_browsers_icon_is_an_icon(serve):
    from PIL import Image

    conn = http.client.HTTPConnection("127.0.0.1", serve().port, timeout=60)
    conn.request("GET", "/favicon.ico")
    response = conn.getresponse()
    assert response.status == 200 and response.getheader("Content-Type") == "image/x-icon"
    assert Image.open(io.BytesIO(response.read())).size == (16, 16)
    conn.close()


def test_only_loopback_goes_without_a_token(tmp_path):
    assert StatusServer().token is None and StatusServer(host="::1").token is None
    remote = StatusServer(host="192.0.2.10")  # not started: the token is made up front
    assert len(remote.token) >= 20 and remote.url.endswith("?token=" + remote.token)
    assert StatusServer(host="192.0.2.10").token != remote.token
    token_file = tmp_path / "token"
    token_file.write_text("from-a-file\n")
    assert StatusServer(host="192.0.2.10", token_file=str(token_file)).token == "from-a-file"


def test_one_client_too_many_gets_503_and_the_next_after_it_is_served(serve, camera):
    server = serve(cameras=[camera], max_clients=3, max_streams=1, request_seconds=60.0)
    # One open page (its event stream) and one idle connection hold two places.
    stream = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    stream.request("GET", "/events")
    assert stream.getresponse().status == 200
    assert get(server, "/events")[0] == 503  # a second page
    # Its place, too, is given back only after the client has read the answer.
    assert wait_until(lambda: server._http.clients == 1)
    idle = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    assert wait_until(lambda: server._http.clients == 2)
    assert get(server, "/metrics")[0] == 200  # the third place
    # Its place is given back by the server's thread after the answer: on a
    # loaded machine, later than the client has read it.
    assert wait_until(lambda: server._http.clients == 2)
    busy = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    assert wait_until(lambda: server._http.clients == 3)
    assert request(server, b"GET /metrics HTTP/1.0\r\n\r\n").startswith("HTTP/1.0 503")
    for held in (stream, idle, busy):
        held.close()
    assert wait_until(lambda: server._http.clients == 0)
    assert get(server, "/metrics")[0] == 200


def test_a_real_prometheus_scrapes_the_simulated_values(tmp_path, serve, camera, receiver, fix):
    recorder = Recorder(str(tmp_path / "session.mcap"), flush_seconds=0.2)
    recorder.add_camera(camera)
    recorder.start()
    server = serve(cameras=[camera], receivers=[receiver], recorder=recorder, disk_path=str(tmp_path))
    prometheus = Prometheus(needs_program("prometheus"), tmp_path / "prometheus",
                            ["127.0.0.1:%d" % server.port])
    try:
        prometheus.wait_ready()

        def value(expr):
            found = prometheus.query(expr)
            return found[0][1] if found else None

        assert wait_until(lambda: value("kx_gnss_satellites") == 9 and value("kx_camera_frames_total") is not None,
                          seconds=120), prometheus.targets()
        labels = {"maker": "alliedvision", "serial": SERIAL}
        assert prometheus.query("kx_camera_up")[0][0]["serial"] == SERIAL
        assert [value('kx_camera_up{serial="%s"}' % SERIAL), value("kx_gnss_fix_type"),
                value("kx_gnss_horizontal_accuracy_meters"), value("kx_gnss_up"), value("up")] == [1, 3, 1.5, 1, 1]
        assert value("kx_camera_frames_total") > 0 and value("kx_camera_last_frame_age_seconds") < 60
        assert value("kx_disk_free_bytes") > 0 and value("process_resident_memory_bytes") > 0
        assert wait_until(lambda: (value("kx_recorder_bytes_total") or 0) > 0, seconds=120)
        assert value("kx_recorder_dropped_total") == 0 and value("kx_recorder_up") == 1
        assert prometheus.query("kx_disk_free_bytes")[0][0]["path"] == str(tmp_path)
        assert prometheus.query("kx_build_info")[0][0]["python"]
        assert all(prometheus.query("kx_camera_up")[0][0][k] == v for k, v in labels.items())
        # The receiver's next solution reaches the next scrape.
        fix.values.update(numSV=14, fixType=2)
        assert wait_until(lambda: value("kx_gnss_satellites") == 14 and value("kx_gnss_fix_type") == 2,
                          seconds=120)
    finally:
        prometheus.stop()
        recorder.stop()


def scrape(server, accept=None):
    """(content type, text) of /metrics, asked for with the given Accept header."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        conn.request("GET", "/metrics", headers={"Accept": accept} if accept else {})
        response = conn.getresponse()
        assert response.status == 200
        return response.getheader("Content-Type"), response.read().decode("utf-8")
    finally:
        conn.close()


def families_without_help(text):
    helped = {line.split(" ")[2] for line in text.splitlines()
              if line.startswith("# HELP ") and len(line.split(" ", 3)) == 4 and line.split(" ", 3)[3].strip()}
    typed = [line.split(" ")[2] for line in text.splitlines() if line.startswith("# TYPE ")]
    assert typed
    return [name for name in typed if name not in helped]


def test_metrics_are_in_the_format_the_scraper_asks_for(tmp_path, serve, camera, receiver):
    recorder = Recorder(str(tmp_path / "session.mcap"), flush_seconds=0.2)
    recorder.add_camera(camera)
    recorder.add_receiver(receiver)
    recorder.start()
    try:
        server = serve(cameras=[camera], receivers=[receiver], recorder=recorder, disk_path=str(tmp_path))
        assert wait_until(lambda: server.watcher.receivers[0].fixes > 0 and server.watcher.cameras[0].seq > 0)
        # Without an Accept header, or asking for the classic text: what promtool and curl read.
        for accept in (None, "text/plain", "*/*"):
            content_type, text = scrape(server, accept)
            assert content_type.startswith("text/plain; version=0.0.4"), (accept, content_type)
            assert "kx_build_info{" in text and "kx_recorder_up 1.0" in text and not text.endswith("# EOF\n")
            assert families_without_help(text) == []
            checked = subprocess.run([needs_program("promtool"), "check", "metrics"], input=text,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                     timeout=120)
            assert checked.returncode == 0 and checked.stdout.strip() == "", checked.stdout
        # Prometheus asks for OpenMetrics first, and gets it.
        content_type, text = scrape(server, "application/openmetrics-text;version=1.0.0;q=0.6,"
                                            "application/openmetrics-text;version=0.0.1;q=0.5,"
                                            "text/plain;version=0.0.4;q=0.3,*/*;q=0.2")
        assert content_type.startswith("application/openmetrics-text") and text.endswith("# EOF\n")
        assert "# TYPE kx_build info" in text and families_without_help(text) == []
    finally:
        recorder.stop()


def test_alerting_rules_pass_their_unit_tests():
    promtool = needs_program("promtool")
    folder = os.path.join(ROOT, "deploy", "prometheus")
    for args in (["check", "config", "prometheus.yml"], ["test", "rules", "alerts_test.yml"]):
        result = subprocess.run([promtool] + args, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=120)
        assert result.returncode == 0, result.stdout


# -- as a person sees it --

@pytest.fixture
def page():
    try:
        from playwright import sync_api
    except ImportError as error:  # not pinned for Python 3.7; CI installs it from requirements.txt
        (pytest.fail if os.environ.get("CI") and sys.version_info >= (3, 8) else pytest.skip)(
            "playwright is not installed: %s" % error)
    needs_program("chromium")  # before the driver starts
    with sync_api.sync_playwright() as playwright:
        chromium = browser(playwright)
        try:
            yield chromium.new_page(viewport={"width": 1100, "height": 760}, device_scale_factor=1)
        finally:
            chromium.close()


def test_the_page_shows_the_picture_the_fix_and_a_stall(page, serve, camera, receiver, fix, system,  # noqa: F811
                                                        tmp_path):
    recorder = Recorder(str(tmp_path / "session.mcap"))
    recorder.add_camera(camera)
    recorder.start()
    try:
        check_page(page, serve(cameras=[camera], receivers=[receiver], recorder=recorder, token=TOKEN,
                               stall_seconds=1.0), recorder, receiver, fix, system)
    finally:
        recorder.stop()


def check_page(page, server, recorder, receiver, fix, system):  # noqa: F811
    from playwright.sync_api import expect

    page.goto(server.url)
    page.wait_for_selector("#img-0[src^='blob:']", timeout=60000)
    page.wait_for_function("document.getElementById('img-0').naturalWidth === 320", timeout=60000)
    assert page.get_attribute("#cam-0", "class") == "card"

    # The picture is the camera's: one of its two alternating pictures, as the
    # server's JPEG gives it (the first block carries the frame's number).
    shot = cv2.imdecode(np.frombuffer(page.locator("#img-0").screenshot(), np.uint8), cv2.IMREAD_COLOR)
    assert shot.shape[:2] == (240, 320)
    pictures = [cv2.imdecode(cv2.imencode(".jpg", p, [cv2.IMWRITE_JPEG_QUALITY, 80])[1], cv2.IMREAD_COLOR)
                for p in system.devices[0]._pictures_for(320, 240)]
    errors = sorted(float(np.abs(shot[16:, 16:].astype(int) - p[16:, 16:].astype(int)).mean()) for p in pictures)
    assert errors[0] < 3 and errors[1] > 60, errors

    # The fix text follows the receiver.
    position = "#fix-0 .v-position"
    expect(page.locator(position)).to_have_text("48.1370000, 11.5750000", timeout=60000)
    assert page.inner_text("#fix-0 .v-satellites") == "9" and page.inner_text("#fix-0 .v-fix") == "3D"
    fix.values.update(lat=481372000, lon=115753000, numSV=11, fixType=2)
    expect(page.locator(position)).to_have_text("48.1372000, 11.5753000", timeout=60000)
    assert page.inner_text("#fix-0 .v-satellites") == "11" and page.inner_text("#fix-0 .v-fix") == "2D"
    assert page.inner_text("#fix-0 .v-speed") == "18.0 km/h" and page.inner_text("#fix-0 .v-heading") == "90.0\u00b0"
    # The wall clock against the receiver's time (the simulated fixes carry a day of their own).
    expect(page.locator("#fix-0 .v-clockoffset")).to_contain_text(" s (wall clock less GNSS time)", timeout=60000)
    expect(page.locator("#rec .v-file")).to_have_text("session.mcap")
    picture = os.environ.get("KX_STATUS_SCREENSHOT")
    if picture:  # the README's picture: KX_STATUS_SCREENSHOT=docs/status-page.png
        fix.drive = [s.values() for s in Drive().solutions()][::2]
        time.sleep(20)  # a track of a few points, one a second
        page.screenshot(path=picture)

    # The camera stalls: its card turns red, the receiver's stays green.
    system.devices[0].mode = "stall"
    page.wait_for_selector("#cam-0.bad", timeout=60000)
    assert page.get_attribute("#gnss-0", "class") == "card"
    assert page.inner_text("#conn") == "live"
    # The receiver's flag turns False when it is stopped: its card turns red too.
    receiver.stop()
    page.wait_for_selector("#gnss-0.bad", timeout=60000)


class StandInCamera(object):
    """A camera with getFrameAndInfo, as the camera modules are to offer it:
    frames numbered by the camera, stamped with their host time."""
    __module__ = "libs.kx_camera_basler"

    def __init__(self):
        self.published = (None, None)

    def getSerial(self):
        return "40000009"

    def getFlagAndFrame(self):
        return self.published[0] is not None, self.published[0]

    def getFrameAndInfo(self):
        return self.published

    def publish(self, frame_id, host_time):
        frame = np.full((48, 64, 3), frame_id, np.uint8)
        self.published = (frame, {"frame_id": frame_id, "timestamp": None, "host_time": host_time,
                                  "host_monotonic": None, "exposure_time": None, "exposure_monotonic": None})


def test_frame_numbers_and_times_come_from_the_camera_where_it_gives_them(serve):
    cam = StandInCamera()
    server = serve(cameras=[cam])
    for frame_id, host_time in ((1, 1000.25), (2, 1000.5), (5, 1001.25)):  # 3 and 4 never published
        cam.publish(frame_id, host_time)
        assert wait_until(lambda: server.watcher.cameras[0].frame_id == frame_id)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    conn.request("GET", "/camera/0.jpg")
    response = conn.getresponse()
    assert response.status == 200 and response.getheader("X-Frame-Time") == "1001.250000"
    conn.close()
    text = get(server, "/metrics")[1].decode("utf-8")
    assert 'kx_camera_frames_total{maker="basler",serial="40000009"} 3.0' in text
    assert 'kx_camera_frames_failed_total{maker="basler",serial="40000009"} 2.0' in text


def test_a_picture_that_cannot_be_encoded_gets_500_and_the_server_goes_on(serve):
    cam = StandInCamera()
    server = serve(cameras=[cam])
    cam.published = (np.zeros((48, 64, 7), np.uint8), None)  # no JPEG has seven channels
    assert wait_until(lambda: server.watcher.cameras[0].seq == 1)
    assert get(server, "/camera/0.jpg")[0] == 500
    cam.publish(2, 1000.5)
    assert wait_until(lambda: server.watcher.cameras[0].frame_id == 2)
    assert get(server, "/camera/0.jpg")[0] == 200


class StandInReceiver(object):
    """A receiver with accepted_since, as the GNSS module is to offer it."""
    __module__ = "libs.kx_gps"
    port, flag, lat, lon, fixType, numSV, hAcc, gSpeed, headMot = "/dev/pts/x", True, 48.1, 11.5, 3, 8, 900, 0, 0

    def __init__(self, accepted_at):
        self.parsed_data = object()
        self.records = [(1, time.time() - 3.0, accepted_at, 0, None, self.parsed_data)]

    def accepted_since(self, seq=0):
        return [r for r in self.records if r[0] > seq]


def test_position_age_counts_from_when_the_receiver_accepted_the_solution(serve):
    server = serve(receivers=[StandInReceiver(time.monotonic() - 3.0)])
    assert wait_until(lambda: server.watcher.receivers[0].fixes == 1)
    text = get(server, "/metrics")[1].decode("utf-8")
    age = float(text.split('kx_gnss_position_age_seconds{port="/dev/pts/x"} ')[1].split()[0])
    assert 3.0 <= age < 60, age


@pytest.mark.parametrize("wall_less_gnss", [2.5, -3600.0])
def test_the_wall_clocks_offset_from_gnss_time_is_on_the_page_and_in_metrics(serve, wall_less_gnss):
    from libs.kx_timesync import line_delay

    rx = StandInReceiver(time.monotonic() - 1.0)
    # The fix's UTC as a receiver gives it: its epoch, the line's delay before it arrived.
    seq, _, arrived, itow, _, message = rx.records[0]
    wall = time.time() - (time.monotonic() - arrived)
    rx.records = [(seq, wall, arrived, itow, wall - line_delay() - wall_less_gnss, message)]
    server = serve(receivers=[rx])
    assert wait_until(lambda: server.watcher.receivers[0].fixes == 1)
    text = get(server, "/metrics")[1].decode("utf-8")
    offset = float(text.split('kx_clock_offset_seconds{port="/dev/pts/x"} ')[1].split()[0])
    assert offset == pytest.approx(wall_less_gnss, abs=0.05)
    assert server.watcher.snapshot()["gnss"][0]["clock_offset"] == pytest.approx(wall_less_gnss, abs=0.05)


def test_an_error_line_goes_to_the_card_of_the_device_it_names(serve, standin_module):
    server = serve(cameras=[QuietCamera("A1"), QuietCamera("B2")])
    standin_module.l.error("camera B2: grab failed")
    standin_module.l.error("the pool of buffers is empty")  # names neither camera: nobody's
    assert wait_until(lambda: server.watcher.log_seq >= 2)
    cams = json.loads(get(server, "/state.json")[1].decode("utf-8"))["cameras"]
    assert [c["trouble"] for c in cams] == ["camera not grabbing (flag false), no frame yet"] * 2
    assert [c["last_error"] and c["last_error"]["text"] for c in cams] == [None, "camera B2: grab failed"]


VISIBLE_LINES = """() => [...document.querySelectorAll('#log > div')].filter((d) => d.offsetHeight > 0)
                         .map((d) => d.textContent.split(': ').slice(1).join(': '))"""
TOP_LINE = """() => { const box = document.getElementById('log'), top = box.getBoundingClientRect().top;
  const line = [...box.children].find((d) => d.getBoundingClientRect().bottom > top + 1);
  return line ? line.textContent.split(': ').pop() : null; }"""
AT_END = "() => { const b = document.getElementById('log'); return b.scrollHeight - b.scrollTop - b.clientHeight < 8; }"


def test_the_log_panel_shows_warnings_and_errors_unless_all_lines_are_asked_for(page, serve, standin_module):
    server = serve(cameras=[QuietCamera("A1")])
    page.goto(server.url)
    log = standin_module.l
    log.info("20 frames a second")  # a camera's line every second: the flood
    log.warning("temperature 71 C")
    log.error("grab failed")
    log.info("19 frames a second")
    page.wait_for_function("() => document.querySelectorAll('#log > div').length === 4", timeout=60000)
    assert page.evaluate(VISIBLE_LINES) == ["temperature 71 C", "grab failed"]
    page.click("#log-all")
    assert page.evaluate(VISIBLE_LINES) == ["20 frames a second", "temperature 71 C", "grab failed",
                                            "19 frames a second"]
    page.click("#log-all")
    assert page.evaluate(VISIBLE_LINES) == ["temperature 71 C", "grab failed"]


def log_lines_seen(page, log, first, count):
    """Logs `count` numbered warnings and waits until the page shows the last of them."""
    for n in range(first, first + count):
        log.warning("line %04d", n)
    page.wait_for_function("(t) => { const last = document.getElementById('log').lastElementChild;"
                           " return last !== null && last.textContent.endsWith(t); }",
                           arg="line %04d" % (first + count - 1), timeout=60000)


def test_the_log_panel_stays_where_the_reader_scrolled(page, serve, standin_module):
    server = serve(cameras=[QuietCamera("A1")])
    page.goto(server.url)
    log = standin_module.l
    log_lines_seen(page, log, 0, 60)
    assert page.evaluate(AT_END)
    # The reader scrolls up to line 40; a thousand lines come in, in batches, and
    # the oldest go from the top: line 40 stays where the reader left it.
    page.evaluate("() => { const b = document.getElementById('log');"
                  " b.scrollTop = b.children[40].offsetTop - b.children[0].offsetTop; }")
    assert page.evaluate(TOP_LINE) == "line 0040"
    for first in range(60, 1020, 96):
        log_lines_seen(page, log, first, 96)
        assert page.evaluate(TOP_LINE) == "line 0040"
    first_line = page.evaluate("() => document.getElementById('log').firstElementChild.textContent")
    assert not first_line.endswith("line 0000") and not page.evaluate(AT_END)
    # Back at the end, the panel follows the newest line again.
    page.evaluate("() => { const b = document.getElementById('log'); b.scrollTop = b.scrollHeight; }")
    log_lines_seen(page, log, 1020, 5)
    assert page.evaluate(AT_END)


def test_a_red_camera_card_says_why_with_the_cameras_last_error_line(page, serve, camera, system):  # noqa: F811
    from playwright.sync_api import expect

    server = serve(cameras=[camera], stall_seconds=1.0)
    page.goto(server.url)
    # Green, and then without a reason.
    page.wait_for_function("() => { const card = document.getElementById('cam-0'), why = card && card.querySelector"
                           "('.why'); return card !== null && card.className === 'card' && (!why || why.hidden); }",
                           timeout=60000)
    # A frozen picture: the module ends the camera with an ERROR line, and no frame comes.
    system.devices[0].play(*["same"] * 101, then="stall")
    why = page.locator("#cam-0 .why")
    expect(why).to_have_text(re.compile(r"^camera not grabbing \(flag false\), no frame for [1-9][0-9]* s$"),
                             timeout=60000)
    expect(page.locator("#cam-0 .lasterr")).to_contain_text("Grabbing same images. Exit camera now.")
    assert page.get_attribute("#cam-0", "class") == "card bad"


def test_an_unplugged_receiver_says_so_and_its_last_solution_turns_grey(page, serve, wire, receiver, fix):
    from playwright.sync_api import expect

    fix.values.update(numSV=14)
    server = serve(receivers=[receiver])
    page.goto(server.url)
    expect(page.locator("#fix-0 .v-satellites")).to_have_text("14", timeout=60000)
    expect(page.locator("#gnss-0")).to_have_class("card", timeout=60000)
    assert page.inner_text("#fix-0 .v-flag") == "true"
    color = "(e) => getComputedStyle(e).color"
    page.wait_for_function("() => { const c = (s) => getComputedStyle(document.querySelector(s)).color;"
                           " return c('#fix-0 .v-satellites') === c('#fix-0 .v-flag'); }", timeout=60000)  # fresh
    wire.hang_up()
    expect(page.locator("#gnss-0 .why")).to_have_text("receiver unplugged", timeout=60000)
    expect(page.locator("#gnss-0 .lasterr")).to_contain_text("GPS Error")
    assert page.inner_text("#fix-0 .v-flag") == "false"
    # The last solution is still shown, greyed, and its age goes on growing.
    assert page.inner_text("#fix-0 .v-satellites") == "14" and page.inner_text("#fix-0 .v-fix") == "3D"
    assert page.eval_on_selector("#fix-0 .v-satellites", color) == "rgb(156, 163, 175)"
    assert page.eval_on_selector("#fix-0 .v-flag", color) != "rgb(156, 163, 175)"
    age = float(page.inner_text("#fix-0 .v-age").split()[0])
    page.wait_for_function("(a) => parseFloat(document.querySelector('#fix-0 .v-age').textContent) > a",
                           arg=age + 1.0, timeout=60000)


def test_the_recorder_card_shows_the_open_file_and_what_the_ring_kept(page, serve, camera, tmp_path):
    from playwright.sync_api import expect

    recorder = Recorder(str(tmp_path / "live.mcap"), split_seconds=0.5, keep_bytes=1, keep_around=0.0)
    recorder.add_camera(camera)
    recorder.start()
    try:
        server = serve(cameras=[camera], recorder=recorder)
        page.goto(server.url)
        expect(page.locator("#rec .v-file")).to_have_text(re.compile(r"^live_[0-9]{3}\.mcap$"), timeout=60000)
        assert wait_until(lambda: len(recorder.removed_files) >= 2, 120)
    finally:
        status = recorder.stop()
    kept = sorted(n for n in os.listdir(str(tmp_path)) if n.endswith(".mcap"))
    on_disk = sum(os.path.getsize(str(tmp_path / n)) for n in kept)
    state = json.loads(get(server, "/state.json")[1].decode("utf-8"))["recorder"]
    assert (state["file"], state["bytes_on_disk"], state["files_kept"], state["files_removed"]) == (
        str(tmp_path / kept[-1]), on_disk, len(kept), len(status["removed_files"]))
    assert state["bytes"] > on_disk
    expect(page.locator("#rec .v-file")).to_have_text(kept[-1], timeout=60000)
    expect(page.locator("#rec .v-fileskept")).to_have_text(str(len(kept)))
    expect(page.locator("#rec .v-filesremoved")).to_have_text(str(len(status["removed_files"])))
    expect(page.locator("#rec .v-ondisk")).to_have_text("%.1f MB" % (on_disk / 1e6))
