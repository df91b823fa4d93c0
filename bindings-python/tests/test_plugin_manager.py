"""lumo_core.managers.PluginManager over temporary ledgers with fixture plugins."""

import fnmatch
import os
import subprocess
import sys
import textwrap

import pytest

import lumo_core
PluginManager = lumo_core.managers.PluginManager
from ledger_support import files_under, ledger, ws  # noqa: F401

PLAN_SOURCE = """
from lumo_core.plugins import PlanSource


class WorkPlans(PlanSource):
    def __init__(self, *args):
        super().__init__(*args)
        self.args = args

    @property
    def id(self):
        return self.config.get("id", self.instance_name)

    def fetch_plan(self, date):
        return None
"""

AUDIENCE = """
from lumo_core.plugins import Audience


class Payroll(Audience):
    id = "payroll"

    def compile_time_sheet(self, log):
        return None

    def submit_timesheet(self, timesheet):
        return None
"""

# Two qualifying classes: discovery keeps the last, instantiation builds the first.
TWO_CLASSES = """
from lumo_core.plugins import Audience


class First(Audience):
    def compile_time_sheet(self, log):
        pass

    def submit_timesheet(self, timesheet):
        pass


class Second(First):
    pass
"""

ABSTRACT_ONLY = """
from abc import abstractmethod
from lumo_core.plugins import Audience


class StillAbstract(Audience):
    @abstractmethod
    def extra(self):
        pass
"""

RAISES_ON_IMPORT = """
raise RuntimeError("broken plugin")
"""

RAISES_IN_INIT = """
from lumo_core.plugins import Audience


class Grumpy(Audience):
    def __init__(self, *args):
        raise ValueError("not today")

    def compile_time_sheet(self, log):
        pass

    def submit_timesheet(self, timesheet):
        pass
"""


def add_plugin(base, name, source):
    path = base / "plugins" / name / "plugin"
    path.mkdir(parents=True, exist_ok=True)
    (path / "plugin.py").write_text(textwrap.dedent(source))


@pytest.fixture
def plugins(ledger):  # noqa: F811
    """The fixture plugins every discovery sees, plus things that are not plugins."""
    add_plugin(ledger, "work", PLAN_SOURCE)
    add_plugin(ledger, "payroll", AUDIENCE)
    add_plugin(ledger, "two", TWO_CLASSES)
    add_plugin(ledger, "abstract", ABSTRACT_ONLY)
    add_plugin(ledger, "grumpy", RAISES_IN_INIT)
    add_plugin(ledger, ".hidden", AUDIENCE)
    (ledger / "plugins" / "no-file" / "plugin").mkdir(parents=True)
    (ledger / "plugins" / "notes.txt").write_text(AUDIENCE)
    return ledger


def manager():
    return lumo_core.Workspace().plugins


def test_discovery_registers_the_last_concrete_class_of_each_plugin(plugins):
    found = manager().load_plugins()
    assert {name: cls.__name__ for name, cls in found.items()} == {
        "work": "WorkPlans",
        "payroll": "Payroll",
        "two": "Second",
        "grumpy": "Grumpy",
    }
    from lumo_core.plugins import PlanSource

    assert issubclass(found["work"], PlanSource)
    # Plugin modules are never entered in sys.modules.
    assert not {"work", "payroll", "two", "grumpy"} & set(sys.modules)


def test_loading_happens_once_per_workspace(plugins, ws):  # noqa: F811
    first, second = ws.plugins, ws.plugins
    assert first is not second
    loaded = first.load_plugins()
    add_plugin(plugins, "late", AUDIENCE)
    again = second.load_plugins()
    assert again.keys() == loaded.keys() and "late" not in again
    assert all(again[name] is loaded[name] for name in loaded)
    # A new workspace has a registry of its own and sees the new plugin.
    assert "late" in manager().load_plugins()


def test_a_plugin_directory_named_like_a_standard_module_does_not_replace_it(ledger):  # noqa: F811
    import json

    add_plugin(ledger, "json", AUDIENCE)
    assert manager().load_plugins()["json"].__name__ == "Payroll"
    assert sys.modules["json"] is json and json.dumps([1]) == "[1]"


def test_a_ledger_without_plugins_directory_loads_empty(ledger):  # noqa: F811
    (ledger / "plugins").rmdir()
    pm = manager()
    assert pm.load_plugins() == {}
    add_plugin(ledger, "work", PLAN_SOURCE)
    with pytest.raises(RuntimeError, match=r"^Plugin 'work' not found$"):
        pm.instantiate_plugin("work", "w", {}, {})


def test_a_failing_plugin_file_fails_the_load_until_it_is_fixed(plugins):
    add_plugin(plugins, "broken", RAISES_ON_IMPORT)
    pm = manager()
    with pytest.raises(RuntimeError) as failure:
        pm.load_plugins()
    assert str(failure.value) == "Python error: RuntimeError: broken plugin"
    add_plugin(plugins, "broken", AUDIENCE)
    assert "broken" in pm.load_plugins()


def test_instantiation_passes_the_five_arguments_and_creates_the_state_directory(plugins):
    config = {
        "url": "https://example.com",
        "retries": 3,
        "ratio": 0.5,
        "verbose": True,
        "pair": (1, "two"),
        "nested": {"b": 1, "a": {"d": 2, "c": 3}},
        "since": {"$__toml_private_datetime": "2025-03-07T09:30:00Z"},
        "day": {"$__toml_private_datetime": "2025-03-07"},
    }
    instance = manager().instantiate_plugin("work", "work-1", config, {"roles": ["dev", "ops"]})
    assert type(instance).__name__ == "WorkPlans"
    plugin_name, instance_name, got_config, got_defaults, state_dir = instance.args
    assert (plugin_name, instance_name) == ("work", "work-1")
    assert got_config == {**config, "pair": [1, "two"]}
    assert got_config["verbose"] is True
    assert list(got_config["nested"]) == ["a", "b"] and list(got_config["nested"]["a"]) == ["c", "d"]
    assert got_defaults == {"roles": ["dev", "ops"]}
    assert state_dir == plugins / "plugin_state" / "work-1" and state_dir.is_dir()
    assert type(state_dir).__module__ == "pathlib"


def test_instantiation_builds_the_first_qualifying_class(plugins):
    assert type(manager().instantiate_plugin("two", "t", {}, {})).__name__ == "First"


@pytest.mark.parametrize(
    "plugin, message",
    [
        ("missing", "Plugin 'missing' not found"),
        ("grumpy", "Failed to instantiate plugin: ValueError: not today"),
    ],
)
def test_instantiation_failures(plugins, plugin, message):
    with pytest.raises(RuntimeError) as failure:
        manager().instantiate_plugin(plugin, "x", {}, {})
    assert str(failure.value) == message


def test_a_file_that_no_longer_defines_a_plugin_class(plugins):
    pm = manager()
    pm.load_plugins()
    add_plugin(plugins, "payroll", ABSTRACT_ONLY)
    with pytest.raises(RuntimeError) as failure:
        pm.instantiate_plugin("payroll", "p", {}, {})
    assert str(failure.value) == "Failed to instantiate plugin: ValueError: No concrete plugin class found in payroll"
    assert (plugins / "plugin_state" / "p").is_dir()


@pytest.mark.parametrize(
    "source, text",
    [
        # A constructor that does not take five arguments.
        (
            "from lumo_core.plugins import PlanSource\n"
            "class P(PlanSource):\n"
            "    def __init__(self, a):\n"
            "        pass\n"
            "    def fetch_plan(self, date):\n"
            "        pass\n",
            "TypeError: P.__init__() takes 2 positional arguments but 6 were given",
        ),
        # The qualified name of a nested exception class, and an str() that fails.
        (
            "from lumo_core.plugins import PlanSource\n"
            "class Outer:\n"
            "    class Bad(Exception):\n"
            "        def __str__(self):\n"
            "            raise RuntimeError('no text')\n"
            "class P(PlanSource):\n"
            "    def __init__(self, *args):\n"
            "        raise Outer.Bad()\n"
            "    def fetch_plan(self, date):\n"
            "        pass\n",
            "Outer.Bad: <exception str() failed>",
        ),
        # An interrupt raised by plugin code is the plugin's failure like any other.
        (
            "from lumo_core.plugins import PlanSource\n"
            "class P(PlanSource):\n"
            "    def __init__(self, *args):\n"
            "        raise KeyboardInterrupt\n"
            "    def fetch_plan(self, date):\n"
            "        pass\n",
            "KeyboardInterrupt: ",
        ),
    ],
)
def test_python_exceptions_are_rendered_by_qualified_type_name(ledger, source, text):  # noqa: F811
    add_plugin(ledger, "p", source)
    pm = manager()
    with pytest.raises(RuntimeError) as failure:
        pm.instantiate_plugin("p", "p", {}, {})
    assert str(failure.value) == f"Failed to instantiate plugin: {text}"
    # A plugin's exception does not poison the shared lock.
    assert "p" in pm.load_plugins()


@pytest.mark.parametrize("name", ["", ".", "..", "../outside", "a/b", "/tmp/x", "a\\b", "a\0b"])
def test_unsafe_instance_and_plugin_names_are_refused_before_anything_is_created(plugins, name):
    before = files_under(plugins.parent)
    pm = manager()
    with pytest.raises(RuntimeError, match=r"^Invalid plugin instance name "):
        pm.instantiate_plugin("work", name, {}, {})
    with pytest.raises(RuntimeError, match=r"^Invalid plugin name "):
        pm.instantiate_plugin(name, "fine", {}, {})
    assert files_under(plugins.parent) == before
    assert not any((plugins / "plugin_state").iterdir())


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("work", "w", {"x": None}, {}), ValueError, r"^Invalid config: "),
        (("work", "w", {}, {"x": None}), ValueError, r"^Invalid defaults: "),
        (("work", "w", {"x": None}, {"y": None}), ValueError, r"^Invalid config: "),
        (("work", "w", {"x": 2**63}, {}), ValueError, r"^Invalid config: "),
        (("work", "w", [], {}), TypeError, r"^argument 'config': "),
        (("work", "w", {}, None), TypeError, r"^argument 'defaults': "),
        ((1, "w", {}, {}), TypeError, r"^argument 'plugin_name': "),
        (("work", b"w", {}, {}), TypeError, r"^argument 'instance_name': "),
    ],
)
def test_refused_arguments(plugins, args, error, message):
    pm = manager()
    with pytest.raises(error, match=message):
        pm.instantiate_plugin(*args)
    assert not any((plugins / "plugin_state").iterdir())
    assert "work" in pm.load_plugins()  # the lock stays usable


class DiskStorage:
    """A storage object written in Python over a directory on disk (plugin files must be real)."""

    def __init__(self, root):
        self.root = str(root)
        self.calls = []

    def base_dir(self):
        return self.root

    def exists(self, path):
        self.calls.append(("exists", path))
        return os.path.exists(path)

    def list_files(self, dir, pattern):
        self.calls.append(("list_files", dir, pattern))
        if not os.path.isdir(dir):
            return []
        return [os.path.join(dir, n) for n in sorted(os.listdir(dir)) if fnmatch.fnmatchcase(n, pattern)]

    def create_dir_all(self, path):
        self.calls.append(("create_dir_all", path))
        os.makedirs(path, exist_ok=True)

    def read_string(self, path):
        self.calls.append(("read_string", path))
        with open(path) as f:
            return f.read()


def test_a_storage_object_serves_the_ledger(plugins):
    storage = DiskStorage(plugins)
    pm = PluginManager(storage=storage)
    assert storage.calls == []  # nothing is asked of it before the first operation
    assert "payroll" in pm.load_plugins()
    assert type(pm.instantiate_plugin("payroll", "pay", {}, {})).__name__ == "Payroll"
    assert ("create_dir_all", str(plugins / "plugin_state" / "pay")) in storage.calls
    with pytest.raises(TypeError):
        PluginManager()


def test_class_shape():
    assert PluginManager.__module__ == "builtins"
    assert PluginManager.__doc__ == "Python wrapper for PluginManager"
    assert PluginManager.__text_signature__ == "(storage)"
    assert PluginManager.load_plugins.__doc__ == (
        "load_plugins(self)\n\nLoad all available plugins from the plugins directory\n\n"
        "Returns:\n    Dictionary of plugin_name -> plugin_class"
    )
    assert "    defaults: Default configuration values\n" in PluginManager.instantiate_plugin.__doc__
    assert lumo_core.Workspace.plugins.__doc__ == "Get the PluginManager"
    with pytest.raises(TypeError):
        type("Sub", (PluginManager,), {})


def run_isolated(script, timeout=60):
    """Runs a script in a fresh interpreter; a hang fails the test instead of the run."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


SLEEPY = """
import time
from lumo_core.plugins import Audience


class Sleepy(Audience):
    def __init__(self, *args):
        super().__init__(*args)
        time.sleep(1)  # lets go of the interpreter lock

    def compile_time_sheet(self, log):
        pass

    def submit_timesheet(self, timesheet):
        pass
"""


def test_a_plugin_that_lets_go_of_the_interpreter_lock_cannot_deadlock_another_thread(ledger):  # noqa: F811
    add_plugin(ledger, "sleepy", SLEEPY)
    out = run_isolated(
        f"""
        import os, threading, time
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        ws = lumo_core.Workspace()
        results = {{}}
        def build():
            results["built"] = type(ws.plugins.instantiate_plugin("sleepy", "s", {{}}, {{}})).__name__
        worker = threading.Thread(target=build)
        worker.start()
        time.sleep(0.3)  # the worker holds the plugin manager and sleeps in the plugin
        results["loaded"] = sorted(ws.plugins.load_plugins())
        worker.join()
        print(results["built"], results["loaded"])
        """
    )
    assert out.strip() == "Sleepy ['sleepy']"


CALLS_BACK = """
import builtins
from lumo_core.plugins import Audience


class CallsBack(Audience):
    def __init__(self, *args):
        super().__init__(*args)
        builtins.lumo_test_manager.load_plugins()

    def compile_time_sheet(self, log):
        pass

    def submit_timesheet(self, timesheet):
        pass
"""


def test_a_plugin_calling_back_into_the_plugin_manager_fails_at_once(ledger):  # noqa: F811
    add_plugin(ledger, "back", CALLS_BACK)
    out = run_isolated(
        f"""
        import builtins, os
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        pm = lumo_core.Workspace().plugins
        builtins.lumo_test_manager = pm
        try:
            pm.instantiate_plugin("back", "b", {{}}, {{}})
        except RuntimeError as error:
            print(error)
        print(sorted(pm.load_plugins()))
        """,
        timeout=30,
    )
    first, second = out.strip().splitlines()
    assert first.startswith("Failed to instantiate plugin: RuntimeError: Cannot block on the runtime from inside")
    assert second == "['back']"


def test_importing_the_module_runs_nothing_of_the_plugin_manager():
    out = run_isolated(
        """
        import sys
        import lumo_core
        print("lumo_core.plugins" in sys.modules)
        """
    )
    assert out.strip() == "False"
