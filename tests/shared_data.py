"""Data the project shares with the tests, kept beside the checkout (../shared
from the repository root) so a checkout anywhere finds it."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A real u-blox receiver's traffic, replayed by the simulated receiver.
RECEIVER_CAPTURES = os.path.join(os.path.dirname(ROOT), "shared", "data", "ubx")
