"""What the status server's tests and the fleet demo share: the outside
programs (Debian's chromium, prometheus, promtool) found or reported, and a
real Prometheus on loopback ports, stopped afterwards."""
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALL = "tools/install_test_services.sh"


def needs_program(name):
    """The program's path. Missing: a failure under CI (which installs it, see
    INSTALL), else a skip that says how to get it."""
    path = shutil.which(name)
    if path is None:
        message = "%s is not installed (Debian's package; %s installs it)" % (name, INSTALL)
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus(object):
    """A real Prometheus on a loopback port, scraping `targets` (host:port) every `interval`."""

    def __init__(self, binary, directory, targets, interval="1s", rules=None, labels=None):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        config = {
            "global": {"scrape_interval": interval, "evaluation_interval": interval},
            "scrape_configs": [{"job_name": "kx", "metrics_path": "/metrics",
                                "static_configs": [{"targets": [t], "labels": dict((labels or {}).get(t, {}))}
                                                   for t in targets]}],
        }
        if rules:
            config["rule_files"] = [str(rules)]
        os.makedirs(str(directory), exist_ok=True)
        path = os.path.join(str(directory), "prometheus.yml")
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        self.log = open(os.path.join(str(directory), "prometheus.log"), "w")
        self.process = subprocess.Popen(
            [binary, "--config.file=" + path, "--storage.tsdb.path=" + os.path.join(str(directory), "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self, seconds=120.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("prometheus ended: see %s" % self.log.name)
            try:
                with urllib.request.urlopen(self.url + "/-/ready", timeout=5) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("prometheus not ready in %d s" % seconds)

    def query(self, expr):
        """[(labels, value), ...] of an instant query."""
        url = self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=30) as r:
            body = json.loads(r.read().decode("utf-8"))
        assert body["status"] == "success", body
        return [(item["metric"], float(item["value"][1])) for item in body["data"]["result"]]

    def alerts(self):
        with urllib.request.urlopen(self.url + "/api/v1/alerts", timeout=30) as r:
            return json.loads(r.read().decode("utf-8"))["data"]["alerts"]

    def targets(self):
        with urllib.request.urlopen(self.url + "/api/v1/targets", timeout=30) as r:
            return json.loads(r.read().decode("utf-8"))["data"]["activeTargets"]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(60)
        self.log.close()


def browser(playwright):
    """Headless Debian chromium through playwright (its own browser download is never used)."""
    return playwright.chromium.launch(executable_path=needs_program("chromium"),
                                      args=["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"])
