"""Checks that the box can load the ELF files of a folder or a wheel.

Every ELF file must be for aarch64, link no libpython, and need no symbol
version newer than the box's C and C++ runtime provides; every extension
module must export its PyInit_ entry.  Prints the highest versions needed.

Usage: python check_elf.py PATH...   (folders or .whl files)
"""
import os
import re
import subprocess
import sys
import tempfile
import zipfile

# What the box has: glibc 2.28 and the libstdc++ of gcc 8.
LIMITS = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11)}


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def readelf(args, path):
    return subprocess.run(["readelf", "-W"] + args + [path], check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed_versions(path):
    """{"GLIBC": (2, 17), ...}: the highest version of each kind the file needs."""
    highest = {}
    for name in re.findall(r"Name: ([A-Z]+_[0-9.]+)", readelf(["-V"], path)):
        kind, _, number = name.partition("_")
        number = version_tuple(number)
        highest[kind] = max(highest.get(kind, number), number)
    return highest


def problems(path, highest_overall):
    found = []
    machine = re.search(r"Machine:\s+(.*)", readelf(["-h"], path)).group(1).strip()
    if machine != "AArch64":
        found.append("built for %s, not AArch64" % machine)
    for library in re.findall(r"\(NEEDED\).*\[(.*)\]", readelf(["-d"], path)):
        if library.startswith("libpython"):
            found.append("links %s" % library)
    for kind, number in needed_versions(path).items():
        highest_overall[kind] = max(highest_overall.get(kind, number), number)
        limit = LIMITS.get(kind)
        if limit and number > limit:
            found.append("needs %s_%s, newer than %s_%s" % (
                kind, ".".join(map(str, number)), kind, ".".join(map(str, limit))))
    name = os.path.basename(path)
    if ".so" in name:
        entry = "PyInit_" + name.split(".")[0]
        exported = re.search(r"\bFUNC\s+GLOBAL\s+DEFAULT\s+\d+\s+%s$" % entry,
                             readelf(["--dyn-syms"], path), re.M)
        if not exported:
            found.append("does not export %s" % entry)
    return found


def elf_files(folder):
    for parent, _, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(parent, name)
            if not os.path.islink(path) and is_elf(path):
                yield path


def check(folder, label):
    highest = {}
    checked = failed = 0
    for path in elf_files(folder):
        checked += 1
        shown = os.path.relpath(path, folder)
        for problem in problems(path, highest):
            failed += 1
            print("%s: %s: %s" % (label, shown, problem))
    if not checked:
        print("%s: no ELF files" % label)
        return False
    print("%s: %d ELF files; highest versions needed: %s" % (label, checked, ", ".join(
        "%s_%s" % (kind, ".".join(map(str, number))) for kind, number in sorted(highest.items()))))
    return failed == 0


def main(paths):
    good = True
    for path in paths:
        if path.endswith(".whl"):
            with tempfile.TemporaryDirectory() as folder:
                zipfile.ZipFile(path).extractall(folder)
                good &= check(folder, os.path.basename(path))
        else:
            good &= check(path, path)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
