"""An exception raised while a module initialises reaches the importer unchanged.

Each case imports one module in a fresh interpreter, with something that the
module's initialisation needs made to fail, then removes the cause and imports
again, as a host that caught the error and repaired things would.
"""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = textwrap.dedent("""\
    import importlib, os, sys

    class Refused(Exception):
        pass

    class Refuse(object):
        # Makes the import of one module fail with an exception of its own kind.
        def find_spec(self, name, path=None, target=None):
            if name == {blocked!r}:
                raise Refused("no " + name + " today")

    refuse = Refuse()
    sys.meta_path.insert(0, refuse)
    try:
        importlib.import_module({module!r})
    except BaseException as error:
        print(type(error).__name__, getattr(error, "errno", None), getattr(error, "filename", None))
        print(error)
    else:
        print("imported")
    sys.meta_path.remove(refuse)
    if os.path.isfile(os.environ["ROOT_PATH"]):
        os.environ["ROOT_PATH"] = os.path.dirname(os.environ["ROOT_PATH"])
    importlib.import_module({module!r})
    print("imported after the repair")
    """)


@pytest.mark.parametrize("module, blocked", [
    ("libs.kx_logger", "logging"),
    ("libs.kx_container", "Crypto.Cipher"),
    ("libs.kx_container", "json"),
    ("libs.kx_camera_basler", "pypylon"),
    ("libs.kx_camera_basler", "cv2"),
    ("libs.kx_camera_basler", "libs.kx_logger"),
])
def test_a_failing_import_inside_the_module_reaches_the_importer(tmp_path, module, blocked):
    out = run_child(module, blocked, str(tmp_path))
    assert out == ["Refused None None", "no %s today" % blocked, "imported after the repair"]


def test_root_path_naming_a_file_gives_the_os_error(tmp_path):
    """The log directory cannot be made under a file: NotADirectoryError, as
    `os.makedirs` raises it, which a host catching OSError sees."""
    root = tmp_path / "root-is-a-file"
    root.write_text("")
    out = run_child("libs.kx_camera_basler", None, str(root))
    logs = os.path.join(str(root), "logs")
    assert out == ["NotADirectoryError 20 %s" % logs, "[Errno 20] Not a directory: %r" % logs,
                   "imported after the repair"]


def run_child(module, blocked, root_path):
    env = dict(os.environ, PYTHONPATH=ROOT, ROOT_PATH=root_path)
    done = subprocess.run([sys.executable, "-c", CHILD.format(module=module, blocked=blocked)],
                          cwd=os.path.dirname(root_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()
