import re
import sys

import pytest

import lumo_core

TOP_LEVEL = [
    "hello_world", "version", "models", "managers", "Workspace", "FileSystemStorage", "Storage",
    "Filter", "query_sessions", "start_watching", "LumoEvent", "EventStream", "UninitializedLedgerError",
]
MODELS = ["Config", "Role", "Session", "Log", "Plan", "TimesheetMeta", "Timesheet", "SubmittableTimesheet", "Toy"]
MANAGERS = ["IdentityManager", "LogManager", "PlanManager", "PluginManager", "TimesheetManager"]

# Names that are registered today; later classes join these lists as they are built.
REGISTERED_TOP_LEVEL = ["hello_world", "version", "models", "managers", "Filter", "query_sessions", "start_watching",
                        "LumoEvent", "EventStream", "UninitializedLedgerError"]
REGISTERED_MODELS = ["Config", "Role", "Session", "Log", "Toy"]


def present_in_order(module, full_order):
    """__all__ must list a subsequence of the full published order, each name an attribute."""
    names = list(getattr(module, "__all__", []))
    assert len(set(names)) == len(names), names
    assert [n for n in full_order if n in names] == names, names
    assert set(names) <= set(full_order), set(names) - set(full_order)
    for name in names:
        assert hasattr(module, name)
    return names


def test_all_lists_follow_the_published_order():
    assert set(REGISTERED_TOP_LEVEL) <= set(present_in_order(lumo_core, TOP_LEVEL))
    assert set(REGISTERED_MODELS) <= set(present_in_order(lumo_core.models, MODELS))
    present_in_order(lumo_core.managers, MANAGERS)


def test_package_reexports_the_extension():
    from lumo_core import lumo_core as ext

    assert lumo_core.__all__ == ext.__all__
    for name in ext.__all__:
        assert getattr(lumo_core, name) is getattr(ext, name)


def test_submodules_are_plain_attributes():
    assert lumo_core.models.__name__ == "models"
    assert lumo_core.managers.__name__ == "managers"
    assert "models" not in sys.modules and "lumo_core.models" not in sys.modules
    from lumo_core import models

    assert models is lumo_core.models


def test_hello_world():
    text = lumo_core.hello_world()
    assert isinstance(text, str) and len(text) == 16
    assert lumo_core.hello_world() == text
    with pytest.raises(TypeError):
        lumo_core.hello_world(1)
    assert lumo_core.hello_world.__doc__.startswith("hello_world()")


def test_version_text_shape():
    text = lumo_core.version()
    assert len(text) == 92
    assert re.fullmatch(
        r"0\.1\.19 \(main [0-9a-f]{40}-dirty, 2026-04-10T21:11:18\.000000000Z\)", text
    ), text
    assert lumo_core.version.__doc__.startswith("version()")


def test_uninitialized_ledger_error():
    err = lumo_core.UninitializedLedgerError
    assert issubclass(err, Exception) and err.__bases__ == (Exception,)
    assert err.__module__ == "lumo_core" and err.__name__ == "UninitializedLedgerError"
    assert err.__doc__ == "Raised when attempting to use a lumo ledger that has not been initialized."
    assert lumo_core.lumo_core.UninitializedLedgerError is err
    with pytest.raises(err, match="no ledger"):
        raise err("no ledger")


@pytest.mark.parametrize("name", REGISTERED_MODELS)
def test_record_classes_are_final_bare_and_slotless(name):
    cls = getattr(lumo_core.models, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def test_import_starts_no_thread():
    import subprocess

    # Counts the OS threads of the process, native ones included.
    code = "import os, lumo_core; print(len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


def test_initialising_again_reuses_the_classes():
    import subprocess

    code = """
import importlib, sys, warnings
warnings.simplefilter("error")
import lumo_core
first = sys.modules["lumo_core.lumo_core"]
del sys.modules["lumo_core.lumo_core"]
again = importlib.import_module("lumo_core.lumo_core")
assert again is first
assert again.models.Session is first.models.Session
assert again.UninitializedLedgerError is first.UninitializedLedgerError
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


def test_a_second_interpreter_cannot_initialise_the_module():
    import subprocess

    pytest.importorskip("_xxsubinterpreters", reason="this interpreter has no sub-interpreter module")

    code = """
import lumo_core, _xxsubinterpreters as interpreters
sub = interpreters.create()
try:
    interpreters.run_string(sub, "import lumo_core")
except interpreters.RunFailedError as e:
    print(e)
interpreters.destroy(sub)
print(lumo_core.hello_world())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and "ImportError" in lines[0], (out.stdout, out.stderr)
    assert lines[1] == lumo_core.hello_world()
