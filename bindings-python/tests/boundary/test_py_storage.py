"""A storage object written in Python serving as the ledger's storage."""

import datetime as dt
import pathlib
import subprocess
import sys
import textwrap

import pytest

import lumo_core
from lumo_core import FileSystemStorage, Workspace
from ledger_support import WORK_PLAN, DictStorage, midnight


def test_a_dict_backed_storage_serves_a_full_start_and_stop():
    storage = DictStorage()
    storage.files["/ledger/plans/work.20200101.toml"] = WORK_PLAN
    ws = Workspace(storage)
    today = ws.today()
    logs = ws.logs
    logs.start_session(title="in memory", trackers=["work:ABC-2"], start_time=midnight(today))
    log_path = f"/ledger/logs/{today}.toml"
    assert 'trackers = "work:ABC-2" # Fix the other thing' in storage.files[log_path]

    session = logs.get_log(today).active_sessions()[0]
    logs.stop_session(session.id[:8])
    stopped = logs.get_log(today).timeline[0]
    assert stopped.title == "in memory" and stopped.end is not None
    assert logs.list_log_dates() == [today]
    assert logs.read_log_raw(today) == storage.files[log_path]

    # Paths reach the object as str, each built on its base_dir.
    assert all(isinstance(p, str) and p.startswith("/ledger/") for p in storage.paths_used())
    assert {name for name, *_ in storage.calls} >= {"base_dir", "read_string", "write_string", "exists", "list_files"}


def test_the_storage_view_asks_base_dir_every_time():
    storage = DictStorage()
    view = Workspace(storage).storage()
    before = storage.calls.count(("base_dir",))
    assert view.log_dir() == "/ledger/logs"
    assert view.plan_dir() == "/ledger/plans"
    assert storage.calls.count(("base_dir",)) == before + 2
    storage.root = "/elsewhere"
    assert view.config_file() == "/elsewhere/config.toml"
    assert view.exists("/ledger/config.toml") is True
    assert view.list_files("/ledger", "*.toml") == ["/ledger/config.toml"]


def test_results_of_writes_are_ignored_and_only_an_exception_fails():
    class Sloppy(DictStorage):
        def write_string(self, path, contents):
            super().write_string(path, contents)
            return False

        def list_files(self, dir, pattern):
            return tuple(super().list_files(dir, pattern))  # any sequence of str will do

    storage = Sloppy()
    logs = Workspace(storage).logs
    day = dt.date(2025, 3, 7)
    logs.write_log_raw(day, "x")
    assert storage.files["/ledger/logs/2025-03-07.toml"] == "x"
    assert logs.list_log_dates() == [day]


def test_a_missing_method_shows_only_when_it_is_needed():
    class NoDelete(DictStorage):
        delete = property(lambda self: (_ for _ in ()).throw(AttributeError("delete")))

    storage = NoDelete()
    logs = Workspace(storage).logs
    logs.start_session(title="works")
    logs.stop_all_active_sessions()
    with pytest.raises(FileNotFoundError, match=r"^Failed to delete log for \d{4}-\d\d-\d\d$"):
        logs.delete_log(Workspace(storage).today())


class Misbehaving(DictStorage):
    """A DictStorage whose chosen method returns `result` (or raises it) from the start."""

    def __init__(self, method, result):
        super().__init__()
        self.method, self.result = method, result
        self.armed = False

    def __getattribute__(self, name):
        if name not in ("method", "result", "armed") and self.armed and name == self.method:
            result = self.result

            def bad(*args):
                return result()

            return bad
        return super().__getattribute__(name)


def raising(exc_type, text):
    def call():
        raise exc_type(text)

    call.raises = exc_type
    return call


def gen():
    yield "/ledger/logs/2025-03-07.toml"


BAD_RESULTS = [
    # (method, what it gives, how it is reached, exact start of the message)
    ("base_dir", lambda: pathlib.Path("/ledger"), "open", "base_dir must return str"),
    ("base_dir", lambda: "/led\udcffger", "open", "base_dir must return str"),
    ("base_dir", raising(ValueError, "no root"), "open", "Failed to call base_dir: ValueError: no root"),
    ("base_dir", lambda: pathlib.Path("/ledger"), "log_dir", "base_dir must return str"),
    ("read_string", lambda: b"timezone = 'UTC'", "open", "read_string must return str"),
    ("read_string", lambda: None, "open", "read_string must return str"),
    ("read_string", lambda: "timezone = '\udcff'", "open", "read_string must return str"),
    ("read_string", raising(KeyError, "config.toml"), "open", "Failed to call read_string"),
    ("exists", lambda: 1, "exists", "exists must return bool"),
    ("exists", lambda: "yes", "exists", "exists must return bool"),
    ("exists", lambda: None, "log_exists", "exists must return bool"),
    ("exists", raising(OSError, "disk gone"), "log_exists", "Failed to call exists: OSError: disk gone"),
    ("list_files", lambda: "/ledger/logs/2025-03-07.toml", "list_files", "list_files must return list of str"),
    ("list_files", gen, "list_files", "list_files must return list of str"),
    ("list_files", lambda: [pathlib.Path("/ledger/logs/a.toml")], "list_files", "list_files must return list of str"),
    ("list_files", lambda: ["/ledger/a.toml", 1], "list_files", "list_files must return list of str"),
    ("list_files", lambda: 5, "list_files", "list_files must return list of str"),
    ("list_files", raising(RuntimeError, "nope"), "list_files", "Failed to call list_files"),
]


@pytest.mark.parametrize("method, result, via, message", BAD_RESULTS)
def test_wrong_results_of_the_storage_object(method, result, via, message):
    storage = Misbehaving(method, result)
    if via != "open":
        ws = Workspace(storage)
    storage.armed = True
    calls = {
        "open": lambda: Workspace(storage),
        "log_dir": lambda: ws.storage().log_dir(),
        "exists": lambda: ws.storage().exists("/ledger/config.toml"),
        "log_exists": lambda: ws.logs.log_exists(dt.date(2025, 3, 7)),
        "list_files": lambda: ws.storage().list_files("/ledger/logs", "*.toml"),
    }
    with pytest.raises(RuntimeError) as info:
        calls[via]()
    assert str(info.value).startswith(message), str(info.value)
    if hasattr(result, "raises") and method in ("base_dir", "exists"):
        assert type(info.value.__cause__) is result.raises


def test_the_manager_message_is_the_outer_one():
    storage = Misbehaving("list_files", lambda: "not a list")
    ws = Workspace(storage)
    storage.armed = True
    with pytest.raises(ValueError, match="^Failed to list log files$"):
        ws.logs.list_log_dates()


def test_numpy_booleans_are_taken_by_their_truth_value():
    np = pytest.importorskip("numpy")
    for value, expected in ((np.bool_(True), True), (np.bool_(False), False)):
        storage = Misbehaving("exists", lambda value=value: value)
        ws = Workspace(storage)
        storage.armed = True
        assert ws.storage().exists("/anything") is expected
        assert ws.logs.log_exists(dt.date(2025, 3, 7)) is expected
    storage = Misbehaving("exists", lambda: np.int64(1))
    ws = Workspace(storage)
    storage.armed = True
    with pytest.raises(RuntimeError, match="^exists must return bool"):
        ws.storage().exists("/anything")


def test_an_abandoned_call_leaves_everything_usable():
    class FlakyExists(DictStorage):
        fail_next = False

        def exists(self, path):
            if self.fail_next:
                self.fail_next = False
                raise OSError("flaky")
            return super().exists(path)

    storage = FlakyExists()
    ws = Workspace(storage)
    logs = ws.logs
    storage.fail_next = True
    with pytest.raises(RuntimeError, match="^Failed to call exists: OSError: flaky"):
        logs.get_log(dt.date(2025, 3, 7))  # abandoned inside a blocking call
    # The next blocking call is not taken for a nested one, and the adapter works again.
    logs.start_session(title="after the failure")
    assert [s.title for s in logs.get_log(ws.today()).timeline] == ["after the failure"]


def fs_delegate(base):
    class Delegating:
        """Hands every call to lumo_core.FileSystemStorage."""

        def __init__(self):
            self.fs = FileSystemStorage.at_path(str(base))

        def __getattr__(self, name):
            return getattr(self.fs, name)

    return Delegating()


def test_delegating_to_the_file_system_storage_fails_at_once(ledger):
    with pytest.raises(RuntimeError, match="^Failed to call read_string$"):
        Workspace(fs_delegate(ledger))


def test_calling_back_into_the_module_fails_and_non_blocking_calls_work(ledger):
    class CallsBack(DictStorage):
        def __init__(self):
            super().__init__()
            self.fs = FileSystemStorage.at_path(str(ledger))
            self.seen = []
            self.inner = None

        def exists(self, path):
            # Synchronous operations of the module may be used from here.
            self.seen.append((self.fs.exists(str(ledger)), self.fs.log_dir()))
            return super().exists(path)

        def list_files(self, dir, pattern):
            return self.inner()

    storage = CallsBack()
    ws = Workspace(storage)
    for inner in (lambda: ws.logs.list_log_dates(), lambda: Workspace(), lambda: storage.fs.list_files("/", "*")):
        storage.inner = inner
        with pytest.raises(ValueError, match="^Failed to list log files$"):
            ws.logs.list_log_dates()
    assert ws.logs.log_exists(dt.date(2025, 3, 7)) is False
    assert storage.seen[-1] == (True, str(ledger / "logs"))


def test_a_nested_call_is_refused_rather_than_hanging(ledger):
    script = textwrap.dedent(
        f"""
        import lumo_core
        class S:
            def __init__(self):
                self.fs = lumo_core.FileSystemStorage.at_path({str(ledger)!r})
            def base_dir(self):
                return self.fs.base_dir()
            def read_string(self, path):
                return self.fs.read_string(path)
        try:
            lumo_core.Workspace(S())
        except RuntimeError as e:
            print("refused:", e)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "refused: Failed to call read_string", done.stderr


def test_the_cause_of_a_failed_read_is_a_refused_nested_call(ledger):
    class Recording:
        def __init__(self):
            self.fs = FileSystemStorage.at_path(str(ledger))
            self.error = None

        def base_dir(self):
            return self.fs.base_dir()

        def read_string(self, path):
            try:
                return self.fs.read_string(path)
            except RuntimeError as e:
                self.error = e
                raise

    storage = Recording()
    with pytest.raises(RuntimeError):
        Workspace(storage)
    assert "Cannot block on the runtime from inside the runtime" in str(storage.error)


def test_paths_handed_to_the_object_stay_inside_its_root():
    storage = DictStorage()
    storage.files["/ledger/plans/work.20200101.toml"] = WORK_PLAN
    ws = Workspace(storage)
    logs = ws.logs
    for day in (dt.date(1, 1, 1), dt.date(9999, 12, 31)):
        logs.get_log(day)
        logs.write_log_raw(day, lumo_core.models.Log(day, "Europe/Berlin").to_log_file({}))
        assert logs.log_exists(day)
    logs.start_session(title="../../etc/passwd", role="../x", note="\n[[session]]\nid='evil'")
    logs.replace_field_in_all_logs("role", "../x", "/abs", {"work:ABC-1": "a\nb"})
    assert logs.get_log(ws.today()).timeline[-1].role == "/abs"
    with pytest.raises(ValueError):
        logs.stop_session("../")
    logs.stop_session("")
    assert all(p.startswith("/ledger/") and ".." not in p for p in storage.paths_used())


@pytest.fixture
def ledger(tmp_path):
    base = tmp_path / "ledger"
    FileSystemStorage.init_at(str(base))
    return base


# --- garbage collection -------------------------------------------------------------

DAY = dt.date(2025, 3, 7)
Managers = lumo_core.managers

# The Python objects that hold a storage object written in Python: those built over one,
# and those that a workspace hands out.
BUILT_OVER = {
    "workspace": Workspace,
    "plan_manager": Managers.PlanManager,
    "identity_manager": Managers.IdentityManager,
    "plugin_manager": Managers.PluginManager,
}
HANDED_OUT = {
    "logs": lambda ws: ws.logs,
    "storage_view": lambda ws: ws.storage(),
    "plans": lambda ws: ws.plans,
    "timesheets": lambda ws: ws.timesheets,
    "identities": lambda ws: ws.identities,
    "plugins": lambda ws: ws.plugins,
}
HOLDERS = sorted(BUILT_OVER) + sorted(HANDED_OUT)

# A call through each kind of holder that needs the storage object.
USE = {
    "workspace": lambda ws: ws.logs.get_log(DAY).timeline == [],
    "logs": lambda logs: logs.get_log(DAY).timeline == [],
    "storage_view": lambda view: view.base_dir() == "/ledger",
    "plans": lambda plans: plans.get_plans(DAY) == {},
    "plan_manager": lambda plans: plans.get_plans(DAY) == {},
    "timesheets": lambda sheets: sheets.list_timesheets() == [],
    "identities": lambda ids: ids.list_identities() == {},
    "identity_manager": lambda ids: ids.list_identities() == {},
    "plugins": lambda plugins: plugins.get_remote_configs() == [],
    "plugin_manager": lambda plugins: plugins.get_remote_configs() == [],
}


def holder_over(storage, kind):
    """A holder of the kind over the storage object. One that a workspace hands out leaves
    that workspace in a cycle with the storage object, reached by nothing else."""
    if kind in BUILT_OVER:
        return BUILT_OVER[kind](storage)
    storage.back = Workspace(storage)
    return HANDED_OUT[kind](storage.back)


def _cycle(kind):
    """A holder in a cycle with its storage object, and a weak reference to that object."""
    import weakref

    storage = DictStorage()
    storage.back = holder_over(storage, kind)
    return weakref.ref(storage)


@pytest.mark.parametrize("kind", HOLDERS)
def test_a_storage_object_in_a_cycle_through_its_holder_is_collected(kind):
    import gc

    gone = _cycle(kind)
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("kind", HOLDERS)
def test_a_storage_object_reached_only_through_a_holder_is_kept_and_works(kind):
    import gc
    import weakref

    storage = DictStorage()
    holder = holder_over(storage, kind)
    if kind in BUILT_OVER:
        storage.back = holder
    alive = weakref.ref(storage)
    del storage
    gc.collect()
    assert alive() is not None and alive().back is not None
    assert USE[kind](holder)
    del holder
    gc.collect()
    assert alive() is None


# --- messages keep every character ----------------------------------------------------


class NulStorage(DictStorage):
    def base_dir(self):
        raise ValueError("bad\x00tail")


def test_messages_are_not_cut_at_a_nul():
    with pytest.raises(RuntimeError) as caught:
        lumo_core.Workspace(NulStorage())
    assert str(caught.value) == "Failed to call base_dir: ValueError: bad\x00tail"
    with pytest.raises(ValueError) as caught:
        lumo_core.models.Log(dt.date(2025, 3, 7), "Europe/Nowhere\x00tail")
    assert "Europe/Nowhere\x00tail" in str(caught.value)
