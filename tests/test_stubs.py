"""The type stubs name the arguments and defaults the modules really take.

stubtest (run by `make test`) checks that the stubs and the modules hold the
same names and module-level types, but it cannot read the signatures of
functions made in C++. Those carry their signature in the first line of
their docstring; this compares it with the stub's.
"""
import ast
import importlib
import os
import re

import pytest

import tests.gps_helpers  # noqa: F401  (libs.kx_gps, with the UBX stand-in where pyubx2 has no release)
from simulated_devices import allied_vimba

# The Allied Vision module imports the Vimba API; its simulation stands in.
allied_vimba.install()

LIBS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "libs")
STUBBED = sorted(name[:-4] for name in os.listdir(LIBS) if name.endswith(".pyi"))
SIGNATURE = re.compile(r"^\w+\((.*)\) -> ")
NO_DEFAULT = object()


def stub_functions(module_name):
    """(qualified name, [(argument, default text or None), ...]) for every def in the stub."""
    with open(os.path.join(LIBS, module_name + ".pyi")) as f:
        tree = ast.parse(f.read())
    found = []

    def default(node):
        if type(node).__name__ == "Ellipsis" or getattr(node, "value", None) is Ellipsis:
            return Ellipsis  # `...`: some default, not spelled out
        return ast.literal_eval(node)

    def arguments(node):
        args = node.args.args
        defaults = [NO_DEFAULT] * (len(args) - len(node.args.defaults)) + [default(d) for d in node.args.defaults]
        return [(a.arg, d) for a, d in zip(args, defaults)]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.append((node.name, arguments(node)))
        elif isinstance(node, ast.ClassDef):
            found.extend(("%s.%s" % (node.name, item.name), arguments(item))
                         for item in node.body if isinstance(item, ast.FunctionDef))
    return found


def runtime_arguments(function):
    """[(argument, default value or None), ...] from a C++ function's docstring signature."""
    match = SIGNATURE.match((function.__doc__ or "").splitlines()[0] if function.__doc__ else "")
    if match is None:
        return None
    result = []
    for part in filter(None, (p.strip() for p in re.split(r",\s*(?![^\[\]{}()]*[\]})])", match.group(1)))):
        name, _, default = part.partition(" = ")
        result.append((name.split(":")[0].strip(), ast.literal_eval(default) if default else NO_DEFAULT))
    return result


def cases():
    for module_name in STUBBED:
        for qualname, arguments in stub_functions(module_name):
            yield pytest.param(module_name, qualname, arguments, id="%s.%s" % (module_name, qualname))


@pytest.mark.parametrize("module_name, qualname, stub_arguments", list(cases()))
def test_stub_signature_matches_the_module(module_name, qualname, stub_arguments):
    module = importlib.import_module("libs." + module_name)
    obj = module
    for part in qualname.split("."):
        obj = getattr(obj, part)
    runtime = runtime_arguments(obj)
    if runtime is None:
        pytest.skip("%s has no signature line (a Python function: stubtest checks it)" % qualname)
    # A default the stub leaves as `...` is not compared, only its presence.
    assert [(name, default is not NO_DEFAULT) for name, default in stub_arguments] == \
        [(name, default is not NO_DEFAULT) for name, default in runtime]
    for (name, stub_default), (_, runtime_default) in zip(stub_arguments, runtime):
        if stub_default is not NO_DEFAULT and stub_default is not Ellipsis:
            assert stub_default == runtime_default, name
