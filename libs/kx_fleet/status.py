"""What a box tells of its model: the view the status page shows and the
/metrics families, both read from the sync's state file at each look (the
sync may run in another process, from a timer)."""
import time

from libs.kx_fleet.install import ModelDir
from libs.kx_fleet.sync import GOOD, HEALTH_FAILED


def model_view(root, now=None):
    """Plain values of the box's model, or None before its first sync."""
    state = ModelDir(root).load_state()
    if not state:
        return None
    now = time.time() if now is None else now
    current = state.get("current") or {}
    channel = state.get("channel") or {}
    last = state.get("last_sync") or {}
    failed = state.get("failed") or {}
    behind_since = state.get("behind_since")
    return {
        "version": current.get("version"), "sha256": current.get("sha256"), "since": current.get("since"),
        "channel": channel.get("name"), "channel_version": channel.get("version"),
        "channel_sha256": channel.get("sha256"), "channel_sequence": channel.get("sequence"),
        "last_sync": last.get("time"), "result": last.get("result"), "message": last.get("message"),
        "ok": last.get("result") in GOOD,
        "behind_seconds": max(0.0, now - behind_since) if isinstance(behind_since, (int, float)) else 0.0,
        "release_failed": channel.get("sha256") in failed or last.get("result") == HEALTH_FAILED,
    }


def metric_families(root):
    """The kx_model_* families for /metrics."""
    from prometheus_client.core import GaugeMetricFamily, InfoMetricFamily

    view = model_view(root)
    if view is None:
        return []
    out = []
    if view["sha256"]:
        info = InfoMetricFamily("kx_model", "the model the box runs (ROOT/current)")
        info.add_metric([], {"version": str(view["version"]), "sha256": view["sha256"],
                             "channel": str(view["channel"] or "")})
        out.append(info)
        out.append(GaugeMetricFamily("kx_model_since_timestamp_seconds", "when the current model was installed",
                                     value=float(view["since"] or 0), unit="seconds"))
    if view["last_sync"] is not None:
        out.append(GaugeMetricFamily("kx_model_last_sync_timestamp_seconds", "when the last sync pass ended",
                                     value=float(view["last_sync"]), unit="seconds"))
        result = GaugeMetricFamily("kx_model_last_sync_ok", "1 when the last pass left the box on its release "
                                   "(or waiting for its stage)", labels=["result"])
        result.add_metric([str(view["result"])], 1.0 if view["ok"] else 0.0)
        out.append(result)
    out.append(GaugeMetricFamily("kx_model_behind_seconds", "how long the box has not run the release its "
                                 "channel asks of it (0 when it does)", value=view["behind_seconds"],
                                 unit="seconds"))
    out.append(GaugeMetricFamily("kx_model_release_failed", "1 when the channel's release failed its health "
                                 "check on this box (the previous model runs)",
                                 value=1.0 if view["release_failed"] else 0.0))
    return out
