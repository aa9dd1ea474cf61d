"""Data the tests share, shipped in the repository (tests/data/)."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A real u-blox receiver's traffic, replayed by the simulated receiver
# (see tests/data/ubx/README.md for where it comes from and its licence).
RECEIVER_CAPTURES = os.path.join(ROOT, "tests", "data", "ubx")
