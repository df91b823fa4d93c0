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


# The classes of each namespace, and what CPython shows of a class.
CLASSES = {
    "": ["Workspace", "FileSystemStorage", "Storage", "Filter", "LumoEvent", "EventStream"],
    "models.": MODELS,
    "managers.": MANAGERS,
}

SHOW_CLASSES = r"""
import datetime as dt, json, os, sys
from zoneinfo import ZoneInfo
import lumo_core
from lumo_core import FileSystemStorage, Filter, Workspace, models, managers

shown = {}
for prefix, space in (("", lumo_core), ("models.", models), ("managers.", managers)):
    for name in space.__all__:
        cls = getattr(space, name)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        try:
            cls.no_such_attribute
        except AttributeError as e:
            missing = str(e)
        shown[prefix + name] = [cls.__module__, cls.__qualname__, cls.__name__, repr(cls), missing]

# Instances, whose own messages name their class; the workspace's ledger is argv[1].
FileSystemStorage.init_at(sys.argv[1])
os.environ["LUMO_DIR"] = sys.argv[1]
ws = Workspace()
start = dt.datetime(2025, 1, 6, 9, 0, tzinfo=ZoneInfo("UTC"))
instances = [models.Session(start), models.Log(start.date(), "UTC"), models.Toy("t"), Filter.parse("role~dev"),
             ws, ws.logs, ws.plans]
messages = []
for instance in instances:
    try:
        instance.no_such_attribute
    except AttributeError as e:
        messages.append([type(instance).__name__, str(e)])
error = lumo_core.UninitializedLedgerError
print(json.dumps({"classes": shown, "messages": messages, "error": [error.__module__, repr(error)]}))
"""


def test_every_class_imports_without_a_warning_and_shows_its_bare_name(tmp_path):
    """Imported with every warning an error, each class of the three namespaces reads as a
    builtin type of its bare name, and so do CPython's own messages about it."""
    import json
    import subprocess

    done = subprocess.run([sys.executable, "-W", "error", "-c", SHOW_CLASSES, str(tmp_path / "ledger")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    shown = json.loads(done.stdout)
    assert set(shown["classes"]) == {prefix + name for prefix, names in CLASSES.items() for name in names}
    for path, (module, qualname, name, text, missing) in shown["classes"].items():
        bare = path.rpartition(".")[2]
        assert (module, qualname, name, text) == ("builtins", bare, bare, f"<class '{bare}'>"), path
        assert missing == f"type object '{bare}' has no attribute 'no_such_attribute'", path
    assert [name for name, _ in shown["messages"]] == [
        "Session", "Log", "Toy", "Filter", "Workspace", "LogManager", "PlanManager"]
    for name, message in shown["messages"]:
        assert message == f"'{name}' object has no attribute 'no_such_attribute'"
    assert shown["error"] == ["lumo_core", "<class 'lumo_core.UninitializedLedgerError'>"]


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


# Each sub-interpreter shares the main one's interpreter lock ("legacy"), as one made by
# the C API does, so that the import reaches the module's own initialisation (an isolated
# one is refused by CPython before that). The private module and its calls differ by version.
SUB_INTERPRETER_IMPORT = {
    "_xxsubinterpreters": """
import lumo_core, _xxsubinterpreters as interpreters
sub = interpreters.create(isolated=False)
try:
    interpreters.run_string(sub, "import lumo_core")
except interpreters.RunFailedError as e:
    print(e)
interpreters.destroy(sub)
print(lumo_core.hello_world())
""",
    "_interpreters": """
import lumo_core, _interpreters as interpreters
sub = interpreters.create("legacy")
failure = interpreters.exec(sub, "import lumo_core")
print(failure.formatted if failure else "imported")
interpreters.destroy(sub)
print(lumo_core.hello_world())
""",
}


def test_a_second_interpreter_cannot_initialise_the_module():
    import importlib.util
    import subprocess

    code = next((c for name, c in SUB_INTERPRETER_IMPORT.items() if importlib.util.find_spec(name)), None)
    if code is None:
        pytest.skip("this interpreter has no sub-interpreter module")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    lines = out.stdout.splitlines()
    assert len(lines) == 2, (out.stdout, out.stderr)
    assert "ImportError" in lines[0], lines[0]
    assert lines[0].endswith("lumo_core is already initialised in another interpreter of this process"), lines[0]
    assert lines[1] == lumo_core.hello_world()
