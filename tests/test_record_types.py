"""The recorder's types (libs/kx_record/__init__.pyi) name what the package
really offers: the same arguments in the same order, defaults where it has
them, and the attributes a recorder has. `make check-stubs` type-checks an
application's use of it (tests/typed_recorder_use.py) with mypy --strict."""
import ast
import inspect
import os

import libs.kx_record as kx_record

STUB = os.path.join(os.path.dirname(kx_record.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def stubbed_functions():
    """(runtime object, the stub's def) of every function and method in the stub."""
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            yield getattr(kx_record, node.name), node
        elif isinstance(node, ast.ClassDef):
            cls = getattr(kx_record, node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    runtime = inspect.getattr_static(cls, item.name)
                    yield (runtime.fget if isinstance(runtime, property) else runtime), item


def test_every_stubbed_function_takes_the_same_arguments():
    checked = 0
    for runtime, node in stubbed_functions():
        parameters = [p for p in inspect.signature(runtime).parameters.values()
                      if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        if any(p.kind == p.VAR_POSITIONAL for p in inspect.signature(runtime).parameters.values()):
            continue  # __exit__(*exc_info): the stub spells out what it gets
        names = [a.arg for a in node.args.args]
        assert names == [p.name for p in parameters], node.name
        defaulted = names[len(names) - len(node.args.defaults):] if node.args.defaults else []
        assert defaulted == [p.name for p in parameters if p.default is not p.empty], node.name
        checked += 1
    assert checked >= 10


def test_every_stubbed_attribute_is_there(tmp_path):
    rec = kx_record.Recorder(str(tmp_path / "x.mcap"))
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    assert hasattr(rec, item.target.id), item.target.id
