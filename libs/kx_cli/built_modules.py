"""The package's five extension modules and whether each is built: what both
kx doctor and the version texts (versions.py) go by."""
import importlib.machinery
import importlib.util

MODULES = ("kx_logger", "kx_container", "kx_camera_basler", "kx_camera_alliedvision", "kx_gps")


def built(name):
    """An extension module file, not only its source folder (which imports as an empty namespace)."""
    found = importlib.util.find_spec(name)
    return found is not None and (found.origin or "").endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
