"""kx --version: the package's version; kx doctor: the version text of each built module."""
import importlib
import os
import re
import sys

from libs.kx_cli.library_output import LibraryOutput

DISTRIBUTION = "kx-libs"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def package_version():
    """The checkout's own version when run from one, else the installed distribution's."""
    pyproject = os.path.join(ROOT, "pyproject.toml")
    if os.path.isfile(pyproject):
        with open(pyproject) as f:
            found = re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.M)
        if found:
            return found.group(1) + " (checkout %s)" % ROOT
    try:
        from importlib import metadata  # novermin (Python 3.8 and later; 3.7 takes pkg_resources below)
        return metadata.version(DISTRIBUTION)
    except ImportError:
        pass
    except Exception:
        return "unknown"
    try:
        import pkg_resources
        return pkg_resources.get_distribution(DISTRIBUTION).version
    except Exception:
        return "unknown"


def module_version(name):
    """The module's `version` text, or why there is none."""
    from libs.kx_cli.built_modules import built  # here: `kx --version` starts without importlib.util

    if not built("libs." + name):
        return "not built"
    try:
        with LibraryOutput() as output:
            module = importlib.import_module("libs." + name)
    except Exception as error:  # a missing SDK shows as ImportError or, for vimba, NameError
        return "built, not importable: %s" % (output.last_line() or "%s: %s" % (type(error).__name__, error))
    text = getattr(module, "version", None)
    return str(text) if text is not None else "built (no version text)"


def version_line():
    """One line, as pip and pytest give it: the package, where it is, the interpreter."""
    return "%s %s, python %s" % (DISTRIBUTION, package_version(), ".".join(map(str, sys.version_info[:3])))


def module_versions():
    """(module, its version text or why there is none) for each built module."""
    # The modules set up their log files when imported (under ROOT_PATH, and
    # "./logs" in any case); a version query should leave no log directory
    # behind, so they are imported from a scratch directory that is removed.
    import shutil  # here, not at the top: `kx --version` starts without them
    import tempfile

    from libs.kx_cli.built_modules import MODULES

    found = []
    scratch = tempfile.mkdtemp(prefix="kx-version-")
    saved_root, saved_cwd = os.environ.get("ROOT_PATH"), os.getcwd()
    os.environ["ROOT_PATH"] = scratch
    os.chdir(scratch)
    try:
        for name in MODULES:
            found.append((name, module_version(name)))
    finally:
        os.chdir(saved_cwd)
        if saved_root is None:
            del os.environ["ROOT_PATH"]
        else:
            os.environ["ROOT_PATH"] = saved_root
        shutil.rmtree(scratch, ignore_errors=True)
    return found
