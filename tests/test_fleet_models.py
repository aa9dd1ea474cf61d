"""Models out to the boxes, against a real SeaweedFS: a staged rollout, and
every fault a sync must survive with the current model untouched."""
import json
import os

import pytest

from libs.kx_fleet import layout, publish
from libs.kx_fleet.manifest import sign
from libs.kx_fleet.sync import BUSY, FAILED, HEALTH_FAILED, INSTALLED, NOT_IN_STAGE, REFUSED, SKIPPED, UP_TO_DATE
from libs.kx_fleet.sync import in_stage
from tests.fleet_helpers import CuttingProxy, fleet  # noqa: F401  (fixture)
from tests.store_helpers import seaweed  # noqa: F401  (fixture)


def current_bytes(syncer):
    with open(syncer.models.model_path("current"), "rb") as f:
        return f.read()


def test_publish_sync_and_rollback(fleet):
    first = fleet.container()
    released = publish.publish(fleet.operator, first, fleet.channel, fleet.key, version="1.0")
    assert released["sequence"] == 1 and released["sha256"] == publish.file_sha256(first)
    box = fleet.box()
    assert box.sync()["result"] == INSTALLED
    assert current_bytes(box) == open(first, "rb").read()
    assert box.sync()["result"] == UP_TO_DATE

    second = fleet.container()
    publish.publish(fleet.operator, second, fleet.channel, fleet.key, version="2.0")
    assert box.sync()["result"] == INSTALLED
    assert box.models.linked("previous") == released["sha256"]
    back = publish.rollback(fleet.operator, fleet.channel, fleet.key)
    assert (back["sequence"], back["version"], back["sha256"]) == (3, "1.0", released["sha256"])
    assert box.sync()["result"] == INSTALLED and current_bytes(box) == open(first, "rb").read()
    # The box's own status object, readable by the operator.
    status = json.loads(fleet.operator.get_bytes(layout.status_key("box-a"), 4096).decode())
    assert status["current"]["version"] == "1.0" and status["last_sync"]["result"] == INSTALLED
    assert sorted(os.listdir(box.models.releases)) == sorted({released["sha256"], publish.file_sha256(second)})


def test_a_raised_stage_only_adds_boxes(fleet):
    path = fleet.container()
    sha = publish.file_sha256(path)
    # Box names whose places in this release are below and above 50 %.
    ids = ["box-a", "box-b"]
    publish.publish(fleet.operator, path, fleet.channel, fleet.key, stage=0)
    boxes = [fleet.box(name) for name in ids]
    assert [b.sync()["result"] for b in boxes] == [NOT_IN_STAGE] * 2
    for stage in (30, 70, 100):
        publish.raise_stage(fleet.operator, fleet.channel, fleet.key, stage)
        results = [b.sync()["result"] for b in boxes]
        for name, result in zip(ids, results):
            assert result in ((INSTALLED, UP_TO_DATE) if in_stage(name, fleet.channel, sha, stage) else (NOT_IN_STAGE,))
    assert all(b.models.linked("current") == sha for b in boxes)
    with pytest.raises(publish.PublishError):
        publish.raise_stage(fleet.operator, fleet.channel, fleet.key, 50)


def test_publish_refuses_unsigned_containers(fleet, tmp_path):
    import libs.kx_container as kx_container

    path = fleet.container()
    unsigned = str(tmp_path / "unsigned.kx")
    cfg, weights, names = (os.path.join(os.path.dirname(path), n) for n in ("net.cfg", "net.weights", "net.names"))
    kx_container.kx_container("01").createContainer(cfg, weights, names, unsigned, {}, seal=True)
    with pytest.raises(publish.PublishError, match="not signed"):
        publish.publish(fleet.operator, unsigned, fleet.channel, fleet.key)


def _drop(fleet, box_url):
    proxy = CuttingProxy(fleet.seaweed.s3_port, after=120000, cuts=1)
    try:
        publish.publish(fleet.operator, fleet.container(400000), fleet.channel, fleet.key)
        box = fleet.box(url="http://127.0.0.1:%d/%s" % (proxy.port, fleet.seaweed.bucket))
        outcome = box.sync()
        assert proxy.cut == 1
        assert box.models.load_state()["resumed_downloads"] == 1
        return box, outcome, INSTALLED
    finally:
        proxy.close()


def _tampered_blob(fleet, _):
    path = fleet.container()
    fields = publish.publish(fleet.operator, path, fleet.channel, fleet.key)
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 1
    fleet.operator.put_bytes(layout.blob_key(fields["sha256"]), bytes(data))
    return fleet.box(), None, FAILED


def _untrusted_manifest(fleet, _):
    from libs.kx_cli.container_keys import write_key_pair

    fields = publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    stranger, _ = write_key_pair(str(fleet.tmp_path / "stranger"))
    forged = dict(fields, sequence=fields["sequence"] + 1)
    fleet.operator.put_bytes(layout.manifest_key(fleet.channel), sign(forged, stranger))
    return fleet.box(), None, REFUSED


def _expired_manifest(fleet, _):
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key, now=1000.0, days=1)
    return fleet.box(), None, REFUSED


def _clock_far_ahead(fleet, _):
    import time

    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    return fleet.box(clock=lambda: time.time() + 400 * 86400), None, REFUSED


def _replayed_manifest(fleet, _):
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    old = fleet.operator.get_bytes(layout.manifest_key(fleet.channel), 65536)
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    box = fleet.box()
    assert box.sync()["result"] == INSTALLED
    fleet.operator.put_bytes(layout.manifest_key(fleet.channel), old)
    return box, None, REFUSED


def _failed_health_check(fleet, _):
    older, good = fleet.container(), fleet.container()
    box = fleet.box(health_check=lambda path: open(path, "rb").read() in (open(older, "rb").read(),
                                                                        open(good, "rb").read()))
    for path in (older, good):
        publish.publish(fleet.operator, path, fleet.channel, fleet.key)
        assert box.sync()["result"] == INSTALLED
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    return box, None, HEALTH_FAILED


def _concurrent_sync(fleet, _):
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    inner = []
    box = fleet.box(health_check=lambda path: inner.append(fleet.box().sync()))
    outcome = box.sync()
    assert outcome["result"] == INSTALLED
    return box, inner[0], BUSY


FAULTS = [_drop, _tampered_blob, _untrusted_manifest, _expired_manifest, _clock_far_ahead, _replayed_manifest,
          _failed_health_check, _concurrent_sync]


@pytest.mark.parametrize("fault", FAULTS, ids=[f.__name__.strip("_") for f in FAULTS])
def test_faults_never_touch_the_running_model(fleet, fault):
    before = None
    box, outcome, expected = fault(fleet, None)
    if os.path.lexists(os.path.join(box.models.root, "current")):
        before = (box.models.linked("current"), current_bytes(box))
    outcome = outcome or box.sync()
    assert outcome["result"] == expected, outcome
    if expected != INSTALLED:
        now = (box.models.linked("current"), current_bytes(box)) if before else None
        assert now == before
        assert not outcome["ok"]
    if fault in (_expired_manifest, _clock_far_ahead):  # the box knows it is behind, for the alert
        assert "behind_since" in box.models.load_state()
    if expected == HEALTH_FAILED:
        state = box.models.load_state()
        assert list(state["failed"].values())[0] == "the health check returned False"
        assert box.sync()["result"] == SKIPPED
        assert box.models.linked("previous") not in (None, box.models.linked("current"))  # still kept
    leftovers = [n for n in os.listdir(box.models.releases) if n.endswith(".partial")]
    assert leftovers == []
    for name in os.listdir(box.models.releases):
        assert os.path.exists(os.path.join(box.models.releases, name, "model.kx"))


@pytest.fixture
def synced_box(fleet):
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key, version="3.2")
    box = fleet.box()
    assert box.sync()["ok"]
    return box


def test_the_status_server_shows_the_model_and_no_secret(fleet, synced_box):
    import urllib.request

    from libs.kx_status import StatusServer

    box = synced_box
    sha = box.models.linked("current")
    with StatusServer(port=0, model_dir=box.models.root) as server:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % server.port, timeout=30) as reply:
            metrics = reply.read().decode()
        view = server.watcher.snapshot()["model"]
    assert 'kx_model_info{channel="%s",sha256="%s",version="3.2"} 1.0' % (fleet.channel, sha) in metrics
    assert 'kx_model_last_sync_ok{result="installed"} 1.0' in metrics
    assert "kx_model_behind_seconds 0.0" in metrics and "kx_model_release_failed 0.0" in metrics
    assert (view["version"], view["sha256"], view["result"]) == ("3.2", sha, INSTALLED)
    for secret in fleet.seaweed.credentials["box-a"]:
        assert secret not in metrics and secret not in json.dumps(view)


def test_the_status_page_shows_the_model(fleet, synced_box):
    import sys

    from libs.kx_status import StatusServer
    from tests.status_helpers import browser

    try:
        from playwright.sync_api import expect, sync_playwright
    except ImportError as error:  # not pinned for Python 3.7; CI installs it from requirements.txt
        (pytest.fail if os.environ.get("CI") and sys.version_info >= (3, 8) else pytest.skip)(
            "playwright is not installed: %s" % error)
    with StatusServer(port=0, model_dir=synced_box.models.root) as server, sync_playwright() as playwright:
        chromium = browser(playwright)
        try:
            page = chromium.new_page()
            page.goto(server.url)
            expect(page.locator("#model .v-version")).to_have_text("3.2", timeout=60000)
            assert page.inner_text("#model .v-sha256") == synced_box.models.linked("current")[:16]
            assert page.get_attribute("#model-card", "class") == "card"
        finally:
            chromium.close()


def test_an_idle_box_writes_its_status_only_when_it_changes_or_as_a_heartbeat(fleet):
    import time

    from libs.kx_fleet.store import NotFound
    from libs.kx_fleet.sync import STATUS_SECONDS

    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key)
    now = [time.time()]
    box = fleet.box(clock=lambda: now[0])
    key = layout.status_key("box-a")

    def written_by_a_pass():
        fleet.operator.delete(key)
        box.sync()
        try:
            return json.loads(fleet.operator.get_bytes(key, 4096).decode())["last_sync"]["result"]
        except NotFound:
            return None

    assert [written_by_a_pass() for _ in range(3)] == [INSTALLED, UP_TO_DATE, None]
    now[0] += STATUS_SECONDS + 1
    assert written_by_a_pass() == UP_TO_DATE


def test_publishing_again_repairs_a_damaged_blob(fleet):
    path = fleet.container()
    fields = publish.publish(fleet.operator, path, fleet.channel, fleet.key)
    fleet.operator.put_bytes(layout.blob_key(fields["sha256"]), b"\0" * fields["size"])
    box = fleet.box()
    assert box.sync()["result"] == FAILED
    publish.publish(fleet.operator, path, fleet.channel, fleet.key)
    assert box.sync()["result"] == INSTALLED
