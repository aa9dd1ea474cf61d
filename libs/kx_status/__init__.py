"""The box at a glance: a live status page of the cameras, the GNSS receiver
and the recorder, and their metrics for Prometheus (`kx serve`, or embedded
with StatusServer). Needs prometheus_client: `pip install 'kx-libs[serve]'`."""
from libs.kx_status.server import StatusServer

__all__ = ["StatusServer"]
