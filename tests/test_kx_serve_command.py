"""kx serve as the operator runs it: devices from the same options as kx
record, a readiness line with the address, the devices' values on /metrics,
Ctrl-C leaves nothing running; one-line errors."""
import re
import socket
import urllib.request

import pytest

from simulated_devices.ubx_receiver import SimulatedReceiver
from tests.device_helpers import wait_until
from tests.kx_helpers import (SIMULATORS, assert_one_line_error, interrupt, kx_env, read_line, run_kx, start_kx,
                              without_package_env)


def metric(text, name, **labels):
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            if all('%s="%s"' % item in line for item in labels.items()):
                return float(line.rsplit(" ", 1)[1])
    return None


def test_serves_the_devices_of_the_command_line(tmp_path):
    with SimulatedReceiver(baudrate=115200) as wire:
        wire.stream(rate_hz=5, values=lambda i: {"numSV": 13, "hAcc": 2500})
        process = start_kx("serve", "--alliedvision", "50-0536", "--basler", "40000001", "--gps", wire.port,
                           "--port", "0", root_path=tmp_path, launcher=SIMULATORS,
                           env=kx_env(tmp_path, KX_BASLER_STANDIN="1"))
        try:
            line = read_line(process)
            found = re.match(r"serving the status page at (http://127\.0\.0\.1:\d+/) \(metrics at /metrics\); "
                             r"Ctrl-C ends it$", line.strip())
            assert found, (line, process.stderr.read() if process.poll() is not None else "")
            url = found.group(1)

            def scrape():
                with urllib.request.urlopen(url + "metrics", timeout=30) as r:
                    return r.read().decode("utf-8")

            seen = []

            def ready():
                seen.append(scrape())
                return (metric(seen[-1], "kx_gnss_satellites") == 13
                        and metric(seen[-1], "kx_camera_up", serial="40000001") == 1
                        and metric(seen[-1], "kx_camera_up", serial="50-0536") == 1)

            wait_until(ready, seconds=120)
            text = seen[-1]
            assert metric(text, "kx_gnss_satellites") == 13, text
            assert metric(text, "kx_gnss_horizontal_accuracy_meters") == 2.5
            assert metric(text, "kx_camera_temperature_celsius", maker="basler", serial="40000001") == 41.5
            assert metric(text, "kx_camera_up", maker="alliedvision", serial="50-0536") == 1
            assert metric(text, "kx_camera_frames_total", serial="50-0536") > 0
        finally:
            status, out, err = interrupt(process)
    assert status == 130 and "Traceback" not in err, err


@pytest.mark.parametrize("args, status, text", [
    ((), 2, "nothing to show: give --basler, --alliedvision, --gps or --models"),
    (("--gps", "/dev/nonexistent-port"), 1, "no receiver port '/dev/nonexistent-port'"),
    (("--alliedvision", "50-0536", "--port", "70000"), 2, "'70000' is not a port number from 0 to 65535"),
    (("--alliedvision", "50-0536", "--token-file", "missing"), 2, "token file 'missing' does not exist"),
    (("--alliedvision", "50-0536", "--port", "TAKEN"), 1, "cannot serve on 127.0.0.1 port"),
])
def test_one_line_errors(tmp_path, args, status, text):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        args = [str(taken.getsockname()[1]) if a == "TAKEN" else a for a in args]
        result = run_kx("serve", *args, root_path=tmp_path, launcher=SIMULATORS)
    assert_one_line_error(result, status)
    assert text in result.stderr


def test_without_the_serve_extra_one_line_names_it(tmp_path):
    result = run_kx("serve", "--alliedvision", "50-0536", root_path=tmp_path, launcher=SIMULATORS,
                    env=without_package_env(tmp_path, "prometheus_client"))
    assert_one_line_error(result, 1)
    assert "pip install 'kx-libs[serve]'" in result.stderr
