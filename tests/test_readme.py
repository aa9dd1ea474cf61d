"""The guide's snippets (the README and its pages in docs/), run as a new user
runs them: copied into a file of their own, in a folder of their own, with the
hardware-free setup they name."""
import os
import re
import subprocess
import sys

import pytest

from tests.kx_helpers import ROOT, SIMULATORS, interrupt, kx_env, run_kx, start_kx

README = os.path.join(ROOT, "README.md")


def readme():
    with open(README) as f:
        return f.read()


def page(name):
    """A page of the guide in docs/."""
    with open(os.path.join(ROOT, "docs", name)) as f:
        return f.read()


def fenced_python_after(text, lead):
    """The ```python block that follows the paragraph ending in `lead`."""
    rest = text[text.index(lead) + len(lead):].lstrip("\n")
    return re.match(r"```python[^\n]*\n(.*?)```", rest, re.S).group(1)


def fenced_block_after(text, heading):
    rest = text[text.index(heading):]
    return re.search(r"```python[^\n]*\n(.*?)```", rest, re.S).group(1)


def run_script(tmp_path, source, *args, timeout=120):
    (tmp_path / "snippet.py").write_text(source)
    return subprocess.run([sys.executable, "snippet.py"] + list(args), cwd=str(tmp_path), env=kx_env(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def test_the_allied_vision_snippet_ends(tmp_path):
    source = fenced_python_after(page("simulators.md"), "`simulated_devices.allied_vimba` stands in:")
    assert "kx_camera(" in source
    try:
        result = run_script(tmp_path, source)
    except subprocess.TimeoutExpired:
        pytest.fail("the snippet did not end:\n" + source)
    assert result.returncode == 0, result.stderr


@pytest.fixture
def drive(tmp_path):
    """The port of `kx simulate gnss --drive --host-clock`, as the snippet's comment names it."""
    assert "`kx simulate gnss --drive --host-clock` prints" in page("geotagging.md")
    process = start_kx("simulate", "gnss", "--drive", "--host-clock", root_path=tmp_path, launcher=SIMULATORS)
    try:
        port = process.stdout.readline().strip()
        assert os.path.exists(port), (port, process.stderr.read() if process.poll() is not None else "")
        yield port
    finally:
        if process.poll() is None:
            interrupt(process)


def test_the_geotag_snippet_prints_positions_without_hardware(tmp_path, drive):
    """The SDK's emulation (PYLON_CAMEMU=1) stamps no exposure time."""
    # As a user runs it: with the UBX reader the box ships (pyubx2 has no
    # release for Python 3.7, where the stand-in serves the other tests).
    pytest.importorskip("pyubx2")
    source = fenced_block_after(page("geotagging.md"), "# Geotagging: the position at exposure time")
    result = run_script(tmp_path, source, drive, "0815-0000")
    assert result.returncode == 0, result.stderr
    seen = [line for line in result.stdout.splitlines() if " seen " in line]
    assert any(" seen at " in line for line in seen), result.stdout[-2000:]


def test_the_help_and_the_readme_give_the_measured_cost_of_compressed_frames(tmp_path):
    help_text = " ".join(run_kx("record", "--help", root_path=tmp_path).stdout.split())
    option = help_text[help_text.index("--compress-frames zstd"):].split(" --simulated")[0]
    assert "a quarter" not in option and "7 % more CPU" in option and "0.0 %" in option
    flat = " ".join(page("field-day.md").split())
    assert "about 7 % more CPU per recorded frame" in flat and "0.0 % on the benchmark's frames" in flat


def test_the_readme_leads_to_every_page_of_the_guide():
    """The README opens with the two commands and links each job's page, and each page exists."""
    text = readme()
    assert text.splitlines()[2].split() == ["make", "demo", "#", "set", "up", "everything,", "then", "show", "all",
                                            "five", "modules", "at", "work", "without", "hardware"]
    assert text.splitlines()[3].lstrip().startswith("make test ")
    linked = set(re.findall(r"\]\(docs/([^)#]+\.md)", text))
    pages = {name for name in os.listdir(os.path.join(ROOT, "docs")) if name.endswith(".md")}
    assert linked == pages
    for name in pages:
        for target in re.findall(r"\]\(([^)#:]+)", page(name)):
            assert os.path.exists(os.path.join(ROOT, "docs", target)), (name, target)
