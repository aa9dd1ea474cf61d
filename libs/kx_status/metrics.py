"""/metrics: the watcher's state, in the format the scraper asks for
(OpenMetrics to Prometheus, the classic text format to everybody else).

A collector of our own builds the families from the watcher's state at each
scrape, so nothing is counted twice and nothing runs between scrapes.
"""
import platform
import time

from prometheus_client import CollectorRegistry, PlatformCollector, ProcessCollector
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, InfoMetricFamily
from prometheus_client.exposition import choose_encoder


def _versions(watcher):
    """The package's and each device module's version text."""
    versions = {"python": platform.python_version()}
    try:
        from libs.kx_cli.versions import package_version
        versions["kx_libs"] = package_version().split(" ")[0]
    except Exception:
        versions["kx_libs"] = "unknown"
    for device in watcher.cameras + watcher.receivers:
        module = type(device.obj).__module__ or ""
        name = module.rsplit(".", 1)[-1]
        try:
            getter = getattr(device.obj, "getVersion", None) or getattr(device.obj, "getversion")
            versions[name] = str(getter())
        except Exception:
            pass
    return versions


class _Collector(object):
    def __init__(self, watcher):
        self.watcher = watcher
        self.versions = _versions(watcher)

    def describe(self):
        return []  # built at each scrape; nothing to check at registration

    def collect(self):
        w = self.watcher
        now = time.monotonic()
        labels = ["maker", "serial"]
        up = GaugeMetricFamily("kx_camera_up", "1 while the camera's flag is true and its frames are fresh",
                               labels=labels)
        frames = CounterMetricFamily("kx_camera_frames", "frames the status server saw", labels=labels)
        failed = CounterMetricFamily("kx_camera_frames_failed",
                                     "frame numbers skipped between frames seen (failed or dropped grabs; "
                                     "needs frame ids from the camera module)", labels=labels)
        age = GaugeMetricFamily("kx_camera_last_frame_age_seconds", "time since the newest frame",
                                labels=labels, unit="seconds")
        temperature = GaugeMetricFamily("kx_camera_temperature_celsius", "the camera's own temperature",
                                        labels=labels, unit="celsius")
        for cam in w.cameras:
            key = [cam.maker, cam.serial]
            up.add_metric(key, 1.0 if w.camera_up(cam, now) else 0.0)
            frames.add_metric(key, cam.seq)
            failed.add_metric(key, cam.failed)
            if cam.frame_seen is not None:
                age.add_metric(key, now - cam.frame_seen)
            if cam.temperature is not None:
                temperature.add_metric(key, cam.temperature)
        yield up
        yield frames
        yield failed
        yield age
        yield temperature

        gnss = [("kx_gnss_up", "1 while the receiver's flag is true", None),
                ("kx_gnss_fix_type", "NAV-PVT fixType (0 none, 2 2D, 3 3D, ...)", None),
                ("kx_gnss_satellites", "satellites used in the solution", None),
                ("kx_gnss_horizontal_accuracy_meters", "NAV-PVT hAcc", "meters"),
                ("kx_gnss_position_age_seconds", "time since the newest accepted solution", "seconds")]
        families = [GaugeMetricFamily(name, text, labels=["port"], unit=unit or "") for name, text, unit in gnss]
        offset = GaugeMetricFamily("kx_clock_offset_seconds", "the host's wall clock less the receiver's GNSS time",
                                   labels=["port"], unit="seconds")
        errors = CounterMetricFamily("kx_gnss_read_errors", "errors the receiver's module logged", labels=["port"])
        for rx in w.receivers:
            view = w._receiver_view(rx, now, float("inf"))
            key = [str(getattr(rx.obj, "port", ""))]
            values = [1.0 if view["flag"] else 0.0, view["fix_type"], view["satellites"], view["h_acc"],
                      view["age"]]
            for family, value in zip(families, values):
                if value is not None:
                    family.add_metric(key, float(value))
            errors.add_metric(key, rx.errors)
            if view.get("clock_offset") is not None:
                offset.add_metric(key, float(view["clock_offset"]))
        for family in families:
            yield family
        yield offset
        yield errors

        rec = w.recorder_status()
        if rec is not None:
            yield CounterMetricFamily("kx_recorder_bytes", "bytes written to the recording", value=rec["bytes"])
            yield CounterMetricFamily("kx_recorder_dropped", "frames and messages the recorder dropped",
                                      value=rec["dropped"])
            yield GaugeMetricFamily("kx_recorder_up", "1 while the recorder writes",
                                    value=1.0 if rec["running"] and rec["error"] is None else 0.0)
        path, free, total = w.disk()
        if free is not None:
            yield _family("kx_disk_free_bytes", "free bytes of the recording's disk", path, free)
            yield _family("kx_disk_size_bytes", "size of the recording's disk", path, total)
        if getattr(w, "model_dir", None):
            from libs.kx_fleet.status import metric_families
            for family in metric_families(w.model_dir):
                yield family
        info = InfoMetricFamily("kx_build", "versions of the package, the modules and Python")
        info.add_metric([], self.versions)
        yield info


def _family(name, text, path, value):
    family = GaugeMetricFamily(name, text, labels=["path"], unit="bytes")
    family.add_metric([path], value)
    return family


def registry_for(watcher):
    """A registry of the devices, and the process's CPU and memory."""
    registry = CollectorRegistry(auto_describe=False)
    registry.register(_Collector(watcher))
    ProcessCollector(registry=registry)
    PlatformCollector(registry=registry)
    return registry


def exposition(registry, accept=None):
    """(body, content type): chosen by the Accept header, as prometheus_client's own server does."""
    encoder, content_type = choose_encoder(accept or "")
    return encoder(registry), content_type
