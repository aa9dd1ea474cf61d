"""docs/kx-reference.md is what kx --help prints, for every subcommand."""
import os
import re
import subprocess
import sys

import pytest

from tests.kx_helpers import ROOT, kx_argv, kx_env

sys.path.insert(0, os.path.join(ROOT, "tools"))
import kx_reference  # noqa: E402  (tools/ is no package)

REGENERATE = "docs/kx-reference.md differs from kx's parser: regenerate it with `%s`" % kx_reference.REGENERATE


def page():
    with open(kx_reference.PAGE) as f:
        return f.read()


def written_with_this_python():
    """argparse's headings differ between versions: the page is of one."""
    return "(Python %s's argparse" % kx_reference.python_version() in page()


def documented_help():
    """{command path: the help text the page gives for it}"""
    return {tuple(path.split()): text
            for path, text in re.findall(r"^## (kx[^\n]*)\n\n```text\n(.*?)\n```$", page(), re.S | re.M)}


def test_the_page_is_generated_from_the_parser():
    if not written_with_this_python():
        pytest.skip("the page is written with another Python's argparse")
    assert page() == kx_reference.page(), REGENERATE


def test_the_page_names_every_subcommand():
    """Independent of argparse's headings: each subcommand the parser gives has its section."""
    paths = [path for path, _, _ in kx_reference.help_texts()]
    assert sorted(documented_help()) == sorted(paths), REGENERATE
    assert len(paths) > 10


@pytest.mark.parametrize("path", sorted(documented_help()), ids=" ".join)
def test_the_page_is_what_help_prints(tmp_path, path):
    if not written_with_this_python():
        pytest.skip("the page is written with another Python's argparse")
    result = subprocess.run(kx_argv(*(path[1:] + ("--help",))), cwd=str(tmp_path),
                            env=kx_env(tmp_path, COLUMNS=kx_reference.COLUMNS), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip("\n") == documented_help()[path], REGENERATE
