"""What the fleet tests share: signed containers, an operator and boxes on
the worker's SeaweedFS, and a TCP proxy that cuts a download mid-way."""
import socket
import threading
import types
import uuid

import pytest

from libs.kx_cli.container_keys import write_key_pair
from libs.kx_fleet.store import Store
from libs.kx_fleet.sync import Syncer
from tests.container_helpers import payload


def identity_store(seaweed, name, monkeypatch, url=None):
    """A Store with `name`'s credentials, taken from the environment as on a box."""
    for variable in ("AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        monkeypatch.delenv(variable, raising=False)
    for variable, value in seaweed.environ(name).items():
        monkeypatch.setenv(variable, value)
    return Store(url or seaweed.url)


def make_container(tmp_path, key, weights_size, seed):
    import libs.kx_container as kx_container

    folder = tmp_path / ("model-%d" % seed)
    folder.mkdir()
    paths = []
    for name, data in (("net.cfg", payload(100, seed)), ("net.weights", payload(weights_size, seed + 1)),
                       ("net.names", b"cat\ndog\n")):
        (folder / name).write_bytes(data)
        paths.append(str(folder / name))
    out = str(folder / "net.kx")
    kx_container.kx_container("01").createContainer(paths[0], paths[1], paths[2], out, {}, seal=True,
                                                    signing_key=key)
    return out


@pytest.fixture
def fleet(tmp_path, monkeypatch, seaweed):
    """An operator's key and store, a fresh channel, and boxes' syncers."""
    key, public = write_key_pair(str(tmp_path / "ops"))
    monkeypatch.setenv("KX_TRUSTED_KEYS", public)
    operator = identity_store(seaweed, "operator", monkeypatch)
    channel = "test-" + uuid.uuid4().hex[:10]

    def box(name="box-a", health_check=None, url=None, clock=None):
        store = identity_store(seaweed, name, monkeypatch, url)
        kwargs = {} if clock is None else {"clock": clock}
        return Syncer(store, channel, str(tmp_path / name), name, [key.public_key()],
                      health_check=health_check, **kwargs)

    counter = [0]

    def container(weights_size=50000):
        counter[0] += 10
        return make_container(tmp_path, key, weights_size, counter[0])

    return types.SimpleNamespace(key=key, public=public, operator=operator, channel=channel, box=box,
                                 container=container, tmp_path=tmp_path, seaweed=seaweed)


class CuttingProxy(object):
    """Forwards loopback TCP to `target_port`; the first `cuts` connections
    whose replies pass `after` bytes are cut there (a dropped link); with
    requests=True, the requests (an upload) are cut once all connections
    together have sent `after` bytes."""

    def __init__(self, target_port, after, cuts=1, requests=False):
        self.target_port, self.after, self.cuts, self.requests = target_port, after, cuts, requests
        self.cut = 0
        self._sent = [0]  # of the requests, over all connections
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pipe, args=(client, upstream, self._sent if self.requests else None),
                             daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, None if self.requests else [0]),
                             daemon=True).start()

    def _pipe(self, source, sink, sent):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if sent is not None:
                    with self.lock:
                        cutting = self.cut < self.cuts and sent[0] + len(data) > self.after
                        if cutting:
                            self.cut += 1
                    if cutting:
                        sink.sendall(data[:max(0, self.after - sent[0])])
                        break
                    sent[0] += len(data)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closed = True
        self.listener.close()
