"""Packs the package `libs` with cross-built files into a wheel.

Usage: python pack_wheel.py BUILT_DIR TAG DIST_DIR

BUILT_DIR holds the built modules and usbcam_reset; the Python files come
from the checkout's libs/ (C++ sources and host builds left out).  Name,
version, summary and dependencies are pyproject.toml's.  Prints the wheel's path.
"""
import base64
import hashlib
import os
import stat
import sys
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    from pip._vendor import tomli as tomllib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_SUFFIXES = (".cpp", ".h", ".so", ".pyc")


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def package_files(built_dir):
    """(path on disk, path in the wheel) of every file the wheel holds."""
    libs = os.path.join(REPO, "libs")
    for parent, folders, names in os.walk(libs):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(names):
            path = os.path.join(parent, name)
            if name.endswith(SOURCE_SUFFIXES) or is_elf(path):
                continue
            yield path, os.path.relpath(path, REPO)
    for name in sorted(os.listdir(built_dir)):
        yield os.path.join(built_dir, name), "libs/" + name


def metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project["description"], "Requires-Python: " + project["requires-python"]]
    lines += ["Requires-Dist: " + dependency for dependency in project.get("dependencies", [])]
    return "\n".join(lines) + "\n"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main(built_dir, tag, dist_dir):
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    distribution = project["name"].replace("-", "_")
    info = "%s-%s.dist-info" % (distribution, project["version"])
    wheel_path = os.path.join(dist_dir, "%s-%s-%s.whl" % (distribution, project["version"], tag))
    os.makedirs(dist_dir, exist_ok=True)
    records = []
    with zipfile.ZipFile(wheel_path + ".part", "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(name, data, mode=0o644):
            entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.external_attr = (stat.S_IFREG | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
            records.append(record_line(name, data))

        for path, name in package_files(built_dir):
            with open(path, "rb") as f:
                data = f.read()
            # usbcam_reset is run as a program; pip keeps the execute bits.
            add(name, data, 0o755 if os.access(path, os.X_OK) else 0o644)
        add(info + "/METADATA", metadata(project).encode())
        add(info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: tools/board/pack_wheel.py\n"
                              "Root-Is-Purelib: false\nTag: %s\n" % tag).encode())
        records.append(info + "/RECORD,,")
        wheel.writestr(zipfile.ZipInfo(info + "/RECORD", date_time=(2020, 1, 1, 0, 0, 0)),
                       "\n".join(records) + "\n")
    os.replace(wheel_path + ".part", wheel_path)
    print(wheel_path)


if __name__ == "__main__":
    main(*sys.argv[1:])
