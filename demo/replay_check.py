"""Run by the demo inside `kx replay FOLDER --run demo/replay_check.py EXPECTED RESULT`:
an application that opens the GNSS module on its usual port, which the
replay serves, and notes every NAV-PVT the module reads. It writes to
RESULT whether the positions came out exactly as recorded (EXPECTED, a JSON
list of [lat, lon])."""
import json
import sys
import time

import libs.kx_gps as kx_gps

with open(sys.argv[1]) as f:
    recorded = [tuple(position) for position in json.load(f)]
positions = []
reader = kx_gps.UBXReader


class WatchedReader(reader):
    """Notes each NAV-PVT the module reads: polling what it publishes could
    miss one that the next replaced within the poll's interval."""

    def read(self):
        raw, parsed = super(WatchedReader, self).read()
        if getattr(parsed, "identity", None) == "NAV-PVT":
            positions.append((parsed.lat / 1e7, parsed.lon / 1e7))
        return raw, parsed


kx_gps.UBXReader = WatchedReader  # looked up when the module opens the port
try:
    rx = kx_gps.kx_gps("NAV-PVT")  # the default port: the replay's receiver
finally:
    kx_gps.UBXReader = reader
try:
    deadline = time.monotonic() + 60
    while len(positions) < len(recorded) and time.monotonic() < deadline:
        time.sleep(0.01)
finally:
    rx.stop()
    rx.t1.join(timeout=15)
published = rx.parsed_data  # the reader has ended: all it read is published
# Read exactly as recorded, and the last one read is what the module publishes.
exact = positions == recorded and published is not None and (
    published.lat / 1e7, published.lon / 1e7) == positions[-1]
with open(sys.argv[2], "w") as f:
    json.dump({"line": "%d of %d positions %s" % (len(positions), len(recorded),
                                                  "exactly as recorded" if exact else "DIFFERENT")}, f)
