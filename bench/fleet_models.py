"""The fleet's models against a real SeaweedFS: a staged rollout to --boxes
simulated boxes, a box on a flaky link, a tampered download, and a release
that fails its health check and is rolled back. Each box is a Syncer with
its own folder and its own store identity (SeaweedFS's identity
configuration lets it write only boxes/<box>/). Prints what it saw; exit
status 0 when every step went as expected.

    .venv/bin/python bench/fleet_models.py --boxes 32      (make fleet-demo runs it)
"""
import argparse
import contextlib
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from libs.kx_cli.container_keys import write_key_pair  # noqa: E402
from libs.kx_cli.library_output import LibraryOutput  # noqa: E402
from libs.kx_fleet import layout, publish  # noqa: E402
from libs.kx_fleet.store import Store  # noqa: E402
from libs.kx_fleet.sync import Syncer  # noqa: E402
from simulated_devices.seaweed_store import SeaweedStore  # noqa: E402
from tests.fleet_helpers import CuttingProxy, make_container  # noqa: E402

CHANNEL = "prod"


@contextlib.contextmanager
def identity(store, name):
    """`name`'s credentials in the environment while a client is made, as a box has them."""
    saved = dict(os.environ)
    os.environ.update(store.environ(name))
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(saved)


def check(condition, what):
    print("  %s %s" % ("ok  " if condition else "FAIL", what))
    return bool(condition)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boxes", type=int, default=32)
    parser.add_argument("--first-stage", type=int, default=10)
    args = parser.parse_args()
    return run(args.boxes, args.first_stage)


def run(boxes=32, first_stage=10):
    """The whole story; 0 when every step went as expected."""
    work = tempfile.mkdtemp(prefix="kx-fleet-models-")
    names = ["box-%02d" % i for i in range(boxes)]
    good = True
    store = proxy = None
    try:
        store = SeaweedStore(os.path.join(work, "store"), boxes=names).start()
        print("SeaweedFS S3 on %s, %d box identities" % (store.url, len(names)))
        key, public = write_key_pair(os.path.join(work, "ops"))
        with identity(store, "operator"):
            operator = Store(store.url)
        with LibraryOutput(False):  # the container module's own "creating container..." lines
            models = [make_container(tmp, key, 200000, seed) for tmp, seed in
                      ((_folder(work, "m%d" % i), 10 * i) for i in range(4))]
        shas = [publish.file_sha256(m) for m in models]
        bad = shas[3]

        def health(path):  # the application cannot load release 4
            return publish.file_sha256(path) != bad

        proxy = CuttingProxy(store.s3_port, after=100000, cuts=1)
        syncers = []
        for index, name in enumerate(names):
            url = "http://127.0.0.1:%d/%s" % (proxy.port, store.bucket) if index == 0 else store.url
            with identity(store, name):
                syncers.append(Syncer(Store(url), CHANNEL, os.path.join(work, name), name,
                                      [key.public_key()], health_check=health))

        def sync_all():
            started = time.monotonic()
            with ThreadPoolExecutor(8) as pool:
                outcomes = list(pool.map(lambda s: s.sync(), syncers))
            return outcomes, time.monotonic() - started

        def on(sha):
            return sum(1 for s in syncers if s.models.linked("current") == sha)

        publish.publish(operator, models[0], CHANNEL, key, version="1.0")
        outcomes, seconds = sync_all()
        print("release 1.0 at 100 %%: one pass of %d boxes in %.1f s" % (len(names), seconds))
        good &= check(on(shas[0]) == len(names), "every box on 1.0")
        good &= check(proxy.cut == 1 and syncers[0].models.load_state().get("resumed_downloads") == 1,
                      "%s's link dropped mid-download, and it resumed by a ranged read" % names[0])

        publish.publish(operator, models[1], CHANNEL, key, version="2.0", stage=first_stage)
        sync_all()
        print("release 2.0 at %d %%: %d of %d boxes took it" % (first_stage, on(shas[1]), len(names)))
        good &= check(on(shas[1]) < len(names), "only the boxes of the stage took it")
        everywhere = publish.raise_stage(operator, CHANNEL, key, 100)
        sync_all()
        good &= check(on(shas[1]) == len(names), "stage 100: every box on 2.0 within one sync period")

        fields = publish.publish(operator, models[2], CHANNEL, key, version="3.0")
        data = bytearray(open(models[2], "rb").read())
        data[len(data) // 2] ^= 0x40
        operator.put_bytes(layout.blob_key(fields["sha256"]), bytes(data))
        outcomes, _ = sync_all()
        print("release 3.0 tampered with in the store: %s" % outcomes[1]["message"])
        good &= check(on(shas[1]) == len(names) and not any(o["ok"] for o in outcomes),
                      "every box refused it and still runs 2.0")

        publish.publish(operator, models[3], CHANNEL, key, version="4.0", stage=first_stage)
        outcomes, _ = sync_all()
        tried = [s.box_id for s, o in zip(syncers, outcomes) if o["result"] == "health check failed"]
        stage = first_stage
        if not tried:  # a small fleet may have no box in a small stage
            stage = publish.raise_stage(operator, CHANNEL, key, 100)["stage"]
            outcomes, _ = sync_all()
            tried = [s.box_id for s, o in zip(syncers, outcomes) if o["result"] == "health check failed"]
        print("release 4.0 at %d %%: failed its health check on %s" % (stage, ", ".join(tried) or "none"))
        good &= check(tried and on(shas[1]) == len(names), "those boxes swapped back to 2.0")
        back = publish.rollback(operator, CHANNEL, key, to_sequence=everywhere["sequence"])
        sync_all()
        print("rolled back: sequence %d is %s again" % (back["sequence"], back["version"]))
        good &= check(on(shas[1]) == len(names), "every box on 2.0 under the new sequence")
        status = operator.get_bytes(layout.status_key(names[-1]), 4096).decode()
        print("status object of %s: %s" % (names[-1], status[:160]))
        print("fleet models: %s" % ("all as expected" if good else "FAILED"))
        return 0 if good else 1
    finally:
        if proxy is not None:
            proxy.close()
        if store is not None:
            store.stop()
        shutil.rmtree(work, ignore_errors=True)


def _folder(work, name):
    import pathlib

    path = pathlib.Path(work) / name
    path.mkdir()
    return path


if __name__ == "__main__":
    sys.exit(main())
