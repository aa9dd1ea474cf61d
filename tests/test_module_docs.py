"""What help() and the type stubs tell an application developer: that a
missing device ends the process, which arguments are accepted without
effect, which errors getTemperature raises; and the stubs pass mypy --strict."""
import ast
import os
import subprocess
import sys

import pytest
from pypylon import genicam

import libs.kx_camera_basler as basler
import tests.gps_helpers  # noqa: F401  (libs.kx_gps, with the UBX stand-in where pyubx2 has no release)
from simulated_devices import allied_vimba
from tests.basler_helpers import cameras  # noqa: F401  (fixture)

allied_vimba.install()
import libs.kx_camera_alliedvision as alliedvision  # noqa: E402
import libs.kx_gps as gps  # noqa: E402

LIBS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "libs")


def stub_docstring(module_name, class_name, method=None):
    with open(os.path.join(LIBS, module_name + ".pyi")) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == class_name:
            if method is None:
                return ast.get_docstring(node)
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == method:
                    return ast.get_docstring(item)
    return None


def flat(text):
    return " ".join((text or "").split())


@pytest.mark.skipif(bool(os.environ.get("KX_EMULATED")),
                    reason="reads the stubs' text alone, as on the host: under emulation only minutes of mypy")
def test_stubs_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    stubs = sorted(os.path.join(LIBS, name) for name in os.listdir(LIBS) if name.endswith(".pyi"))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path)] + stubs,
                            cwd=LIBS, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert result.returncode == 0, result.stdout


# (module, stub, class, the arguments accepted without effect)
CAMERA_CLASSES = [
    (basler, "kx_camera_basler", "kx_camera", ["width", "height", "exposureTime", "GainAuto", "pixelFormat"]),
    (alliedvision, "kx_camera_alliedvision", "kx_camera", ["gamma"]),
]


@pytest.mark.parametrize("module, stub, class_name, without_effect", CAMERA_CLASSES, ids=[c[1] for c in CAMERA_CLASSES])
def test_help_and_stub_say_a_missing_device_ends_the_process(module, stub, class_name, without_effect):
    for text in (flat(getattr(module, class_name).__doc__), flat(stub_docstring(stub, class_name)),
                 flat(module.__doc__)):
        assert "ends the process" in text and "SystemExit" in text and "except Exception" in text, text
        assert "stop()" in text
    for text in (flat(getattr(module, class_name).__doc__), flat(stub_docstring(stub, class_name))):
        accepted = text[text.index("Accepted without effect:"):].split(".")[0]
        for name in without_effect:
            assert name in accepted, (name, accepted)


def test_gps_stub_says_a_missing_device_ends_the_process_and_msg_has_no_effect():
    text = flat(stub_docstring("kx_gps", "kx_gps"))
    assert "ends the process" in text and "SystemExit" in text and "9600 baud" in text
    assert "accepted without effect" in flat(stub_docstring("kx_gps", "kx_gps", "setPowerMode"))
    assert gps.version  # the module the stub describes is the one built here


def documented_errors(text):
    words = (word.rsplit(".", 1)[-1] for word in text.replace(",", " ").split())
    return [word for word in words if word.endswith("Exception") and word != "Exception"]


def test_get_temperature_names_the_errors_it_raises():
    for text in (basler.kx_camera.getTemperature.__doc__, stub_docstring("kx_camera_basler", "kx_camera",
                                                                         "getTemperature")):
        names = documented_errors(flat(text))
        assert {"LogicalErrorException", "AccessException", "TimeoutException"} <= set(names), names
        assert "GenericException" in names
        for name in names:  # each is a real class of the SDK's binding, and an Exception
            assert issubclass(getattr(genicam, name), genicam.GenericException) and issubclass(
                getattr(genicam, name), Exception)


def test_get_temperature_of_an_emulated_camera_raises_as_documented(cameras):  # noqa: F811
    cam = cameras("0815-0000")
    with pytest.raises(genicam.LogicalErrorException):
        cam.getTemperature()
