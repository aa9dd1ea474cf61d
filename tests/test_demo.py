"""make demo's script runs through and leaves its contact sheet."""
import os
import subprocess
import sys

import cv2

from tests.record_helpers import read_recording

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_demo_runs_and_writes_the_contact_sheet(tmp_path):
    env = dict(os.environ, KX_DEMO_OUT=str(tmp_path))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "demo", "demo.py")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert any("intact" in line for line in lines) and "unpacked files removed: True" in lines
    assert any(line.split()[1:3] == ["Basler", "0815-0000"] and "flag True" in line
               for line in lines if line.startswith("  t+"))
    assert lines[-1] == "contact sheet: %s" % (tmp_path / "contact_sheet.png")
    sheet = cv2.imread(str(tmp_path / "contact_sheet.png"))
    assert sheet is not None and sheet.shape[1] >= 400
    assert "Traceback" not in result.stderr
    assert sorted(n for n in os.listdir(str(tmp_path / "logs")))[0].startswith("demo_")
    # The devices went through the recorder, and the recording through the GNSS module again.
    # Split into files of 3 s each, each complete; the set replayed as one recording.
    files = sorted((tmp_path / "session").glob("session_*.mcap"))
    assert [f.name for f in files] == ["session_%03d.mcap" % i for i in range(len(files))] and len(files) >= 2
    topics = {}
    for path in files:
        for topic, messages in read_recording(path)[0].items():
            topics.setdefault(topic, []).extend(messages)
    assert {"/camera/basler/0815-0000", "/camera/alliedvision/50-0536", "/log"} <= set(topics)
    if "(GNSS module not available: No module named 'pyubx2')" in lines:
        return  # Python 3.7: no pyubx2 release
    tracks = [int(line.split()[2]) for line in lines if line.startswith("GNSS track: ")]
    assert len(tracks) == len(files) and sum(tracks) == len(topics["/gnss/fix"])  # kx info of each file
    replayed = [line for line in lines if line.startswith("replayed ")]
    # The drive ran on the host's clock: the frames lie between its fixes and are geotagged.
    tagged = [line.split() for line in lines if line.startswith("geotagged ")]
    assert len(tagged) == 1 and 0 < int(tagged[0][1]) <= int(tagged[0][3]), lines
    assert replayed and replayed[0].endswith(": %d of %d positions exactly as recorded" % (
        len(topics["/gnss/fix"]), len(topics["/gnss/fix"])))
