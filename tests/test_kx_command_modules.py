"""kx imports a subcommand's module only when that subcommand runs, and the
parsers it builds then are the ones `kx --help` and the reference docs see."""
import json
import subprocess
import sys

import pytest

from libs.kx_cli import main as kx_main
from tests.kx_helpers import ROOT, kx_env, run_kx

# Not for starting kx: the camera SDKs' and recorder's packages, the C++
# modules and the commands' own modules.
HEAVY = ("numpy", "cv2", "mcap", "zstandard", "Crypto", "libs.kx_container", "libs.kx_gps", "libs.kx_logger",
         "libs.kx_camera_basler", "libs.kx_camera_alliedvision", "libs.kx_record")


def _subcommands(parser):
    return next(a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction").choices


def test_every_listed_subcommand_has_its_module_and_its_own_build_gives_the_same_parser():
    every = _subcommands(kx_main.build_parser())
    assert list(every) == [name for name, _ in kx_main.COMMANDS]
    for name in every:
        alone = _subcommands(kx_main.build_parser([name]))
        assert alone[name].format_help() == every[name].format_help(), name


def _imported_by(tmp_path, *args):
    """The modules a fresh kx process has imported once it is done with args."""
    code = ("import json, sys\nfrom libs.kx_cli.main import main\n"
            "try:\n    main(sys.argv[1:])\nexcept SystemExit:\n    pass\n"
            "sys.stdout.write('\\n' + json.dumps(sorted(sys.modules)))\n")
    result = subprocess.run([sys.executable, "-c", code] + list(args), cwd=ROOT, env=kx_env(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    return set(json.loads(result.stdout.splitlines()[-1]))


@pytest.mark.parametrize("args, own", [
    (["--version"], None),
    (["mark", "a text"], "libs.kx_cli.mark_command"),
    (["gps", "--help"], "libs.kx_cli.gps_command"),
])
def test_kx_starts_without_the_other_commands_or_heavy_packages(tmp_path, args, own):
    imported = _imported_by(tmp_path, *args)
    commands = set(module for _, module in kx_main.COMMANDS)
    assert imported & commands == ({own} if own else set())
    assert not [name for name in imported if name.split(".")[0] in HEAVY or name.startswith(HEAVY)]


def test_versions_and_doctor_do_not_import_each_other(tmp_path):
    code = "import sys\nimport libs.kx_cli.versions\nprint('libs.kx_cli.doctor' in sys.modules)\n"
    result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=kx_env(tmp_path),
                            stdout=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("args", [["-vh"], ["--he"], ["-v", "--help"]])
def test_help_however_asked_for_lists_every_subcommand(tmp_path, args):
    whole = run_kx("--help", root_path=tmp_path)
    asked = run_kx(*args, root_path=tmp_path)
    assert whole.returncode == asked.returncode == 0
    assert asked.stdout == whole.stdout
