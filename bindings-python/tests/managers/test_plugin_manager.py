"""lumo_core.managers.PluginManager over temporary ledgers with fixture plugins."""

import os
import pathlib
import sys
import textwrap

import pytest

import lumo_core
PluginManager = lumo_core.managers.PluginManager
from ledger_support import DiskStorage, add_plugin, ledger, run_isolated, ws  # noqa: F401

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


def entries_under(root):
    """Every file and directory below root: a refused name must not even make a directory."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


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
        "at": {"$__toml_private_datetime": "09:30:15.5"},
        "local": {"$__toml_private_datetime": "2025-03-07T09:30:00"},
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
    assert isinstance(state_dir, pathlib.Path)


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
    before = entries_under(plugins.parent)
    pm = manager()
    with pytest.raises(RuntimeError, match=r"^Invalid plugin instance name "):
        pm.instantiate_plugin("work", name, {}, {})
    with pytest.raises(RuntimeError, match=r"^Invalid plugin name "):
        pm.instantiate_plugin(name, "fine", {}, {})
    assert entries_under(plugins.parent) == before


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


def test_a_storage_object_serves_the_ledger(plugins):
    storage = DiskStorage(plugins)
    pm = PluginManager(storage=storage)
    assert storage.calls == []  # nothing is asked of it before the first operation
    assert "payroll" in pm.load_plugins()
    assert type(pm.instantiate_plugin("payroll", "pay", {}, {})).__name__ == "Payroll"
    assert ("create_dir_all", str(plugins / "plugin_state" / "pay")) in storage.calls
    with pytest.raises(TypeError):
        PluginManager()


class RealPathStorage(DiskStorage):
    """Lists real paths, as a storage may whose base directory runs through a link (the
    temporary directories of some systems do)."""

    def list_files(self, dir, pattern):
        return [os.path.realpath(p) for p in super().list_files(dir, pattern)]


def test_a_storage_over_a_linked_base_directory_finds_its_plugins(plugins, tmp_path):
    linked = tmp_path / "linked"
    linked.symlink_to(plugins)
    pm = PluginManager(RealPathStorage(linked))
    assert sorted(pm.load_plugins()) == ["grumpy", "payroll", "two", "work"]
    assert type(pm.instantiate_plugin("payroll", "p", {}, {})).__name__ == "Payroll"


class ExtraPluginEntry(DiskStorage):
    """Lists one more entry for the plugins directory."""

    def __init__(self, root, extra):
        super().__init__(root)
        self.extra = extra

    def list_files(self, dir, pattern):
        found = super().list_files(dir, pattern)
        return found + [self.extra] if os.path.basename(dir) == "plugins" else found


@pytest.mark.parametrize("entry", ["plugins/..", "plugins/work/..", "plugins/work/../"])
def test_a_listed_directory_without_a_last_component_fails_the_load(plugins, entry):
    pm = PluginManager(ExtraPluginEntry(plugins, os.path.join(str(plugins), entry)))
    with pytest.raises(RuntimeError) as failure:
        pm.load_plugins()
    assert str(failure.value) == "Python error: ValueError: Invalid plugin directory name"


# Makes the plugin "odd" a file that Python could not read to its end, then makes one
# call that would run it, and prints what that raised. The address space is bounded, so
# a read of a device that never ends fails soon instead of filling the machine's memory.
UNREADABLE_PROBE = """
import os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import lumo_core
kind, call, plugin_file = sys.argv[1:]


def make_unreadable():
    os.remove(plugin_file)
    if kind == "fifo":
        os.mkfifo(plugin_file)
    elif kind == "dev_zero":
        os.symlink("/dev/zero", plugin_file)
    else:
        with open(plugin_file, "wb") as f:
            f.truncate((64 << 20) + 1)


ws = lumo_core.Workspace()
if call == "instantiate_plugin":
    ws.plugins.load_plugins()  # discovered while still a plugin file
make_unreadable()
calls = {
    "load_plugins": ws.plugins.load_plugins,
    "audiences": ws.plugins.audiences,
    "get_audience_by_id": lambda: ws.plugins.get_audience_by_id("payroll"),
    "plans.remotes": ws.plans.remotes,
    "instantiate_plugin": lambda: ws.plugins.instantiate_plugin("odd", "o", {}, {}),
}
try:
    calls[call]()
except Exception as e:
    print(type(e).__name__, e)
else:
    print("no error")
"""


@pytest.mark.parametrize(
    "call", ["load_plugins", "audiences", "get_audience_by_id", "plans.remotes", "instantiate_plugin"]
)
@pytest.mark.parametrize(
    "kind, reason",
    [("fifo", "not a regular file"), ("dev_zero", "not a regular file"), ("huge", "file is larger than 64 MiB")],
)
def test_a_plugin_file_python_could_not_read_to_its_end_fails_at_once(plugins, kind, reason, call):
    add_plugin(plugins, "odd", AUDIENCE)
    (plugins / "remotes" / "a.toml").write_text('id = "pay"\nplugin = "payroll"\n')
    plugin_file = plugins / "plugins" / "odd" / "plugin" / "plugin.py"
    out = run_isolated(UNREADABLE_PROBE, kind, call, plugin_file, timeout=20)
    action = "Failed to instantiate plugin: plugin file" if call == "instantiate_plugin" else "Failed to load plugin file"
    assert out.strip() == f'RuntimeError {action} "{plugin_file}": {reason}'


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


# A script that needs the plugin asleep before it goes on sets builtins.lumo_test_asleep
# to a threading.Event and waits for it.
SLEEPY = """
import builtins
import time
from lumo_core.plugins import Audience


class Sleepy(Audience):
    def __init__(self, *args):
        super().__init__(*args)
        asleep = getattr(builtins, "lumo_test_asleep", None)
        if asleep is not None:
            asleep.set()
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
        import builtins, os, threading
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        ws = lumo_core.Workspace()
        builtins.lumo_test_asleep = threading.Event()
        results = {{}}
        def build():
            results["built"] = type(ws.plugins.instantiate_plugin("sleepy", "s", {{}}, {{}})).__name__
        worker = threading.Thread(target=build)
        worker.start()
        assert builtins.lumo_test_asleep.wait(30)  # the worker holds the plugin manager, asleep in the plugin
        results["loaded"] = sorted(ws.plugins.load_plugins())
        worker.join()
        print(results["built"], results["loaded"])
        """
    )
    assert out.strip() == "Sleepy ['sleepy']"


def test_an_interrupt_ends_the_wait_for_a_busy_plugin_manager(ledger):  # noqa: F811
    add_plugin(ledger, "sleepy", SLEEPY.replace("time.sleep(1)", "time.sleep(3)"))
    out = run_isolated(
        f"""
        import _thread, builtins, os, threading, time
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        ws = lumo_core.Workspace()
        pm = ws.plugins
        builtins.lumo_test_asleep = threading.Event()
        worker = threading.Thread(target=lambda: pm.instantiate_plugin("sleepy", "s", {{}}, {{}}))
        worker.start()
        assert builtins.lumo_test_asleep.wait(30)
        threading.Timer(0.3, _thread.interrupt_main).start()
        started = time.monotonic()
        try:
            pm.load_plugins()
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started < 2)
        worker.join()
        print(sorted(pm.load_plugins()))
        """
    )
    assert out.strip().splitlines() == ["interrupted True", "['sleepy']"]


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


# ---- remote configurations -------------------------------------------------------------

# An audience whose id comes from its connection settings: an int, a raising property or
# nothing at all stand for instances without a usable id.
CONFIGURED_ID = """
from lumo_core.plugins import Audience


class Configured(Audience):
    def __init__(self, *args):
        super().__init__(*args)
        self.args = args

    @property
    def id(self):
        if self.config.get("id") == "raise":
            raise LookupError("no id today")
        if "id" not in self.config:
            raise AttributeError("id")
        return self.config["id"]

    def compile_time_sheet(self, log):
        pass

    def submit_timesheet(self, timesheet):
        pass
"""


def add_remote(base, file_name, text):
    (base / "remotes" / file_name).write_text(textwrap.dedent(text))


@pytest.fixture
def remotes(plugins):
    add_plugin(plugins, "configured", CONFIGURED_ID)
    add_remote(
        plugins,
        "a.toml",
        """
        id = "tracker"
        plugin = "configured"

        [connection]
        id = "shared"
        url = "https://tracker.example.com"
        since = 2025-03-07T09:30:00Z
        nested = { b = 1, a = [1, 2] }

        [vocabulary]
        roles = ["dev", "ops"]
        objectives = ["ship"]

        [[vocabulary_mapping]]
        source_type = "tracker"
        target_type = "objective"
        pattern = "(?P<key>[A-Z]+)-"
        objective = "{key|lowercase}"
        title = "Work on {original}"

        [[vocabulary_mapping]]
        source_type = "role"
        target_type = "role"
        pattern = "dev"
        """,
    )
    add_remote(plugins, "b.toml", 'id = "numbers"\nplugin = "configured"\n[connection]\nid = 7\n')
    add_remote(plugins, "c.toml", 'id = "raising"\nplugin = "configured"\n[connection]\nid = "raise"\n')
    add_remote(plugins, "d.toml", 'id = "plans"\nplugin = "work"\n[connection]\nid = "shared"\n')
    add_remote(plugins, "e.toml", 'id = "second"\nplugin = "configured"\n[connection]\nid = "shared"\n')
    add_remote(plugins, "f.toml", 'id = "bare"\nplugin = "configured"\n')
    (plugins / "remotes" / "readme.txt").write_text("not a remote")
    return plugins


def test_remote_configurations_in_their_dictionary_form(remotes):
    configs = manager().get_remote_configs()
    assert [c["id"] for c in configs] == ["tracker", "numbers", "raising", "plans", "second", "bare"]
    first = configs[0]
    assert list(first) == ["id", "plugin", "connection", "vocabulary", "vocabulary_mapping"]
    assert first["plugin"] == "configured"
    assert first["connection"] == {
        "id": "shared",
        "url": "https://tracker.example.com",
        "since": {"$__toml_private_datetime": "2025-03-07T09:30:00Z"},
        "nested": {"a": [1, 2], "b": 1},
    }
    assert first["vocabulary"] == {"roles": ["dev", "ops"], "impacts": ["ship"], "modes": [], "subjects": []}
    assert list(first["vocabulary"]) == ["roles", "impacts", "modes", "subjects"]
    assert first["vocabulary_mapping"] == [
        {
            "source_type": "tracker",
            "target_type": "impact",
            "pattern": "(?P<key>[A-Z]+)-",
            "impact": "{key|lowercase}",
            "title": "Work on {original}",
        },
        {"source_type": "role", "target_type": "role", "pattern": "dev"},
    ]
    assert configs[5]["vocabulary"] == {"roles": [], "impacts": [], "modes": [], "subjects": []}


def test_each_remote_gets_an_instance_with_its_settings(remotes):
    instances = manager().plan_remotes()
    assert [type(i).__name__ for i in instances] == ["Configured"] * 3 + ["WorkPlans"] + ["Configured"] * 2
    plugin_name, instance_name, config, defaults, state_dir = instances[0].args
    assert (plugin_name, instance_name) == ("configured", "tracker")
    assert config["since"] == {"$__toml_private_datetime": "2025-03-07T09:30:00Z"}
    assert defaults == {"roles": ["dev", "ops"], "impacts": ["ship"]}
    assert instances[5].args[3] == {}
    assert state_dir == remotes / "plugin_state" / "tracker"
    assert sorted(p.name for p in (remotes / "plugin_state").iterdir()) == sorted(
        ["tracker", "numbers", "raising", "plans", "second", "bare"]
    )
    # Audiences are the very same list, plan sources included.
    assert [(type(i).__name__, i.instance_name) for i in manager().audiences()] == [
        (type(i).__name__, i.instance_name) for i in instances
    ]


def test_audience_by_id_passes_over_instances_without_a_text_id(remotes):
    pm = manager()
    assert pm.get_audience_by_id("shared").instance_name == "tracker"  # the first listed of three
    (remotes / "remotes" / "a.toml").unlink()
    # The plan source comes before the later audience with the same id.
    assert type(pm.get_audience_by_id("shared")).__name__ == "WorkPlans"
    assert pm.get_audience_by_id("7") is None  # an int id is no text
    assert pm.get_audience_by_id("raise") is None
    assert pm.get_audience_by_id("SHARED") is None
    with pytest.raises(TypeError, match=r"^argument 'audience_id': "):
        pm.get_audience_by_id(7)


def test_an_empty_remotes_directory(plugins):
    pm = manager()
    assert pm.get_remote_configs() == []
    assert pm.plan_remotes() == [] and pm.audiences() == []
    assert pm.get_audience_by_id("anything") is None


@pytest.mark.parametrize(
    "file_name, text, message",
    [
        ("bad.toml", 'id = "x"\n', 'Failed to parse remote config: "{remotes}/bad.toml"'),
        ("q\"uote'.toml", "not toml", 'Failed to parse remote config: "{remotes}/q\\"uote\'.toml"'),
        ("tab\t.toml", "= 1", 'Failed to parse remote config: "{remotes}/tab\\t.toml"'),
    ],
)
def test_remote_file_errors_name_the_file(plugins, file_name, text, message):
    add_remote(plugins, file_name, text)
    expected = message.format(remotes=plugins / "remotes")
    pm = manager()
    for call in (pm.get_remote_configs, pm.plan_remotes, pm.audiences, lambda: pm.get_audience_by_id("x")):
        with pytest.raises(RuntimeError) as failure:
            call()
        assert str(failure.value) == expected


def test_remote_file_that_cannot_be_read(plugins):
    (plugins / "remotes" / "dir.toml").mkdir()
    with pytest.raises(RuntimeError) as failure:
        manager().get_remote_configs()
    assert str(failure.value) == f'Failed to read remote file: "{plugins / "remotes" / "dir.toml"}"'


def test_remote_configs_are_read_even_when_plugins_cannot_load(plugins):
    add_plugin(plugins, "broken", RAISES_ON_IMPORT)
    add_remote(plugins, "a.toml", 'id = "a"\nplugin = "payroll"\n')
    pm = manager()
    assert [c["id"] for c in pm.get_remote_configs()] == ["a"]
    with pytest.raises(RuntimeError, match=r"^Python error: RuntimeError: broken plugin$"):
        pm.plan_remotes()


@pytest.mark.parametrize(
    "remote, message",
    [
        ('id = "r1"\nplugin = "grumpy"\n', "Failed to instantiate plan remote plugin 'r1'"),
        ('id = "r2"\nplugin = "nowhere"\n', "Failed to instantiate plan remote plugin 'r2'"),
    ],
)
def test_a_remote_whose_plugin_cannot_be_built_fails_the_call(plugins, remote, message):
    add_remote(plugins, "a.toml", 'id = "fine"\nplugin = "payroll"\n')
    add_remote(plugins, "b.toml", remote)
    with pytest.raises(RuntimeError) as failure:
        manager().plan_remotes()
    assert str(failure.value) == message
    assert (plugins / "plugin_state" / "fine").is_dir()  # built before the failing one


@pytest.mark.parametrize("remote_id", ["..", "../../escape", "a/b", "/abs", "a\\\\b", ""])
def test_a_hostile_remote_id_is_refused_and_nothing_is_created(plugins, remote_id):
    add_remote(plugins, "evil.toml", f'id = "{remote_id}"\nplugin = "payroll"\n')
    before = entries_under(plugins.parent)
    with pytest.raises(RuntimeError) as failure:
        manager().plan_remotes()
    assert str(failure.value) == f"Failed to instantiate plan remote plugin '{remote_id.replace(chr(92) * 2, chr(92))}'"
    assert entries_under(plugins.parent) == before


def test_other_methods_docstrings():
    doc = PluginManager.get_remote_configs.__doc__
    assert doc.startswith("get_remote_configs(self)\n\nGet remote configurations\n\n")
    assert "Use this to access remote metadata like connection settings, vocabulary, etc.\n\n" in doc
    assert PluginManager.get_audience_by_id.__doc__.endswith(
        "Returns:\n    The audience plugin instance, or None if not found"
    )
    assert PluginManager.plan_remotes.__doc__.endswith("    List of plan remote plugin instances")
    assert PluginManager.audiences.__doc__.endswith("    List of audience plugin instances")


def test_a_sleeping_plugin_and_a_second_thread_both_finish(ledger):  # noqa: F811
    add_plugin(ledger, "sleepy", SLEEPY)
    add_remote(ledger, "a.toml", 'id = "nap"\nplugin = "sleepy"\n')
    out = run_isolated(
        f"""
        import os, threading
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        ws = lumo_core.Workspace()
        found = []
        threads = [threading.Thread(target=lambda: found.append(len(ws.plugins.plan_remotes()))) for _ in range(2)]
        threads.append(threading.Thread(target=lambda: found.append(ws.plugins.get_audience_by_id("x"))))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sorted(map(str, found)))
        """
    )
    assert out.strip() == "['1', '1', 'None']"


# ---- PlanManager.remotes ---------------------------------------------------------------


def test_plan_manager_remotes_builds_the_remote_instances(remotes, ws):  # noqa: F811
    built = ws.plans.remotes()
    assert [i.instance_name for i in built] == ["tracker", "numbers", "raising", "plans", "second", "bare"]
    assert lumo_core.managers.PlanManager.remotes.__doc__.startswith(
        "remotes(self)\n\nGet plan remote plugin instances\n\n"
    )


def test_workspace_plugins_share_the_registry_of_the_workspace_manager(plugins):
    # Loaded through Workspace.plugins first: the plan manager's remotes see no later plugin.
    ws = lumo_core.Workspace()
    ws.plugins.load_plugins()
    add_plugin(plugins, "late", AUDIENCE)
    add_remote(plugins, "a.toml", 'id = "r"\nplugin = "late"\n')
    with pytest.raises(RuntimeError) as failure:
        ws.plans.remotes()
    assert str(failure.value) == "Failed to instantiate plan remote plugin 'r'"
    # And the other way round: loaded by the plan manager's remotes first.
    ws = lumo_core.Workspace()
    assert [type(i).__name__ for i in ws.plans.remotes()] == ["Payroll"]
    add_plugin(plugins, "later", AUDIENCE)
    assert "later" not in ws.plugins.load_plugins()
    assert "later" in lumo_core.Workspace().plugins.load_plugins()


def test_plan_manager_remotes_failures(plugins, ws):  # noqa: F811
    assert ws.plans.remotes() == []
    add_remote(plugins, "a.toml", 'id = "g"\nplugin = "grumpy"\n')
    with pytest.raises(RuntimeError) as failure:
        ws.plans.remotes()
    assert str(failure.value) == "Failed to instantiate plan remote plugin 'g'"
    with pytest.raises(RuntimeError, match=r"^PlanManager has no workspace reference\. This should not happen\.$"):
        lumo_core.managers.PlanManager(DiskStorage(plugins)).remotes()


def test_plan_manager_remotes_while_a_plugin_sleeps_on_another_thread(ledger):  # noqa: F811
    add_plugin(ledger, "sleepy", SLEEPY)
    add_remote(ledger, "a.toml", 'id = "nap"\nplugin = "sleepy"\n')
    out = run_isolated(
        f"""
        import builtins, os, threading
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        ws = lumo_core.Workspace()
        builtins.lumo_test_asleep = threading.Event()
        counts = []
        worker = threading.Thread(target=lambda: counts.append(len(ws.plans.remotes())))
        worker.start()
        assert builtins.lumo_test_asleep.wait(30)  # the worker holds the workspace's plugin lock, asleep
        counts.append(len(ws.plans.remotes()))
        worker.join()
        print(counts)
        """
    )
    assert out.strip() == "[1, 1]"


CALLS_PLAN_REMOTES = """
import builtins
from lumo_core.plugins import PlanSource


class CallsBack(PlanSource):
    def __init__(self, *args):
        super().__init__(*args)
        try:
            builtins.lumo_test_plans.remotes()
        except RuntimeError as error:
            builtins.lumo_test_seen.append(str(error))
            raise

    def fetch_plan(self, date):
        pass
"""


def test_a_plugin_calling_plan_manager_remotes_from_its_constructor_fails_at_once(ledger):  # noqa: F811
    add_plugin(ledger, "back", CALLS_PLAN_REMOTES)
    add_remote(ledger, "a.toml", 'id = "loop"\nplugin = "back"\n')
    out = run_isolated(
        f"""
        import builtins, os
        os.environ["LUMO_DIR"] = {str(ledger)!r}
        import lumo_core
        ws = lumo_core.Workspace()
        builtins.lumo_test_plans = ws.plans
        builtins.lumo_test_seen = []
        for attempt in range(2):
            try:
                ws.plans.remotes()
            except RuntimeError as error:
                print(error)
        print(*builtins.lumo_test_seen, sep=chr(10))
        """,
        timeout=30,
    )
    lines = out.strip().splitlines()
    assert lines[:2] == ["Failed to instantiate plan remote plugin 'loop'"] * 2
    assert len(lines) == 4
    assert all(line.startswith("Cannot block on the runtime from inside the runtime") for line in lines[2:])
