"""The box's clock set by the GNSS receiver: each fix's UTC, as the host
received it, goes to chrony's SOCK reference clock.

- TimeSync(receiver, socket_path, baud=9600, latency=0.05): the observer of
  a kx_gps receiver (its accepted_since ring only); start() / stop().
- line_delay(baud, latency): the delay estimate subtracted from each sample.
- ArrivalFloor(window): each fix's wake-up, its lateness beyond the floor.
- pack_sample / unpack_sample: chrony's sample datagram.
"""
from libs.kx_timesync.feeder import POLL_INTERVAL, TimeSync
from libs.kx_timesync.wakeup import WINDOW, ArrivalFloor
from libs.kx_timesync.sample import (LINE_BAUD, NAV_PVT_FRAME_BYTES, RECEIVER_LATENCY, SAMPLE_SIZE, SOCK_MAGIC,
                                     line_delay, pack_sample, sample_of, time_is_resolved, unpack_sample)

__all__ = ["WINDOW", "ArrivalFloor", "LINE_BAUD", "NAV_PVT_FRAME_BYTES", "POLL_INTERVAL", "RECEIVER_LATENCY", "SAMPLE_SIZE", "SOCK_MAGIC",
           "TimeSync", "line_delay", "pack_sample", "sample_of", "time_is_resolved", "unpack_sample"]
