"""kx gps on a receiver simulated over a pseudo-terminal."""
import os
import threading
import time
import tty

import pytest

from simulated_devices.gnss_drive import Drive
from tests.kx_helpers import assert_one_line_error, interrupt, run_kx, start_kx, wait_for

pytest.importorskip("libs.kx_gps", reason="the GNSS module is not built")

CAPTURES = "/work/shared/data/ubx"


class PtyReceiver(object):
    """Writes chunks to a pseudo-terminal at a fixed pace, from a thread."""

    def __init__(self, chunks, period):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(list(chunks), period), daemon=True)
        self._thread.start()

    def _run(self, chunks, period):
        for chunk in chunks:
            if self._stop.wait(period):
                return
            try:
                os.write(self.master, chunk)
            except OSError:
                return

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def receiver():
    made = []

    def make(chunks, period=0.1):
        made.append(PtyReceiver(chunks, period))
        return made[-1]

    yield make
    for r in made:
        r.close()


def test_live_lines_and_summary_of_a_drive(tmp_path, receiver):
    rx = receiver(Drive().frames())
    result = run_kx("gps", "--port", rx.port, "--seconds", "4", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    positions = [line for line in lines if " lat " in line]
    assert len(positions) >= 2
    fields = positions[-1].split()
    lat, lon = float(fields[fields.index("lat") + 1]), float(fields[fields.index("lon") + 1])
    assert 48.13 < lat < 48.15 and 11.57 < lon < 11.58
    assert lines[-1].startswith("summary: ")
    fixes = int(lines[-1].split()[1])
    assert 15 <= fixes <= 45  # 10 a second for about 4 s, on a loaded machine too
    assert "m travelled" in lines[-1] and "Traceback" not in result.stderr


def test_replayed_receiver_capture(tmp_path, receiver):
    """A real receiver's traffic (NAV-PVT among other messages and NMEA), sent over and over."""
    path = os.path.join(CAPTURES, "receiver-capture-mixed.ubx")
    if not os.path.exists(path):
        pytest.skip("receiver captures not present")
    data = open(path, "rb").read()
    chunks = [data[i:i + 512] for i in range(0, len(data), 512)]
    rx = receiver(chunks * 20, period=0.02)
    result = run_kx("gps", "--port", rx.port, "--seconds", "4", root_path=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()[-1].split()
    assert summary[0] == "summary:" and int(summary[1]) >= 10
    # The capture's receiver stood still near 53.45067 N, 2.24030 W with 13 to 15 satellites.
    last = summary[summary.index("to") + 1].rstrip(",")
    lat, lon = (float(v) for v in last.split(","))
    assert abs(lat - 53.45067) < 1e-4 and abs(lon + 2.24030) < 1e-4
    low, high = (int(v) for v in summary[summary.index("satellites,") - 1].split("-"))
    assert 13 <= low <= high <= 15


def test_silent_receiver(tmp_path, receiver):
    rx = receiver([])
    result = run_kx("gps", "--port", rx.port, "--seconds", "2.5", root_path=tmp_path)
    assert result.returncode == 1
    assert "waiting for a position" in result.stdout
    assert result.stdout.splitlines()[-1] == "summary: no position from the receiver in %s" % (
        result.stdout.splitlines()[-1].split(" in ")[1])


def test_missing_port(tmp_path):
    result = run_kx("gps", "--port", tmp_path / "ttyACM9", root_path=tmp_path)
    assert_one_line_error(result)
    assert "no receiver port" in result.stderr


def test_ctrl_c_ends_with_the_summary(tmp_path, receiver):
    rx = receiver(Drive().frames())
    process = start_kx("gps", "--port", rx.port, root_path=tmp_path)
    time.sleep(3)
    status, out, err = interrupt(process)
    assert status == 0, err
    assert out.splitlines()[-1].startswith("summary: ") and "Traceback" not in err
