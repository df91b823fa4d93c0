import os

import pytest

import lumo_core
from lumo_core import FileSystemStorage

LAYOUT = ["logs", "plans", "timesheets", "remotes", "keys", "plugins", "plugin_state"]


def test_init_at_creates_the_ledger_once(tmp_path):
    base = tmp_path / "new" / "ledger"
    storage = FileSystemStorage.init_at(str(base))
    assert storage.base_dir() == str(base)
    # The writer-lock file comes with the first write (config.toml).
    assert sorted(p.name for p in base.iterdir()) == sorted(LAYOUT + ["config.toml", ".lock"])
    assert (base / "config.toml").read_text().startswith("timezone = ")
    (base / "config.toml").write_text('timezone = "Asia/Tokyo"\n')
    with pytest.raises(RuntimeError, match=f"^Lumo ledger already initialized at {base}$"):
        FileSystemStorage.init_at(path=str(base))
    assert (base / "config.toml").read_text() == 'timezone = "Asia/Tokyo"\n'


def test_new_and_init_at_follow_lumo_dir(tmp_path, monkeypatch):
    base = tmp_path / "env-ledger"
    monkeypatch.setenv("LUMO_DIR", str(base))
    with pytest.raises(RuntimeError, match=f"^No lumo directory found at {base}. Run 'lumo init' to create one.$"):
        FileSystemStorage.new()
    assert FileSystemStorage.init_at(None).base_dir() == str(base)
    assert FileSystemStorage.new().base_dir() == str(base)

    monkeypatch.delenv("LUMO_DIR")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    with pytest.raises(RuntimeError, match="^No lumo directory found at .*/home/.lumo"):
        FileSystemStorage.new()


def test_layout_getters_and_a_missing_directory(tmp_path):
    base = tmp_path / "missing"
    storage = FileSystemStorage.at_path(str(base))
    getters = {
        "log_dir": "logs", "plan_dir": "plans", "identity_dir": "keys", "timesheet_dir": "timesheets",
        "remotes_dir": "remotes", "config_file": "config.toml",
    }
    for getter, name in getters.items():
        assert getattr(storage, getter)() == str(base / name)
    assert storage.exists(str(base)) is False
    assert storage.list_files(storage.log_dir(), "*.toml") == []
    assert not base.exists()  # at_path looks at nothing and creates nothing
    assert FileSystemStorage.at_path("relative/dir").log_dir() == "relative/dir/logs"


def test_file_operations(tmp_path):
    storage = FileSystemStorage.at_path(str(tmp_path))
    deep = tmp_path / "a" / "b" / "c.txt"
    storage.write_string(str(deep), "héllo")
    assert storage.read_string(str(deep)) == "héllo"
    assert storage.read_bytes(str(deep)) == "héllo".encode()
    assert storage.exists(str(deep)) and storage.exists(str(tmp_path / "a"))

    for data, expected in ((b"\x00\xff", b"\x00\xff"), (bytearray(b"ab"), b"ab"), ([104, 105], b"hi"),
                           ((0, 255), b"\x00\xff"), (memoryview(b"mv"), b"mv"), ([], b"")):
        storage.write_bytes(str(tmp_path / "bin"), data)
        assert (tmp_path / "bin").read_bytes() == expected

    storage.create_dir_all(str(tmp_path / "x" / "y"))
    assert (tmp_path / "x" / "y").is_dir()
    storage.write_string(str(tmp_path / "x" / "2.toml"), "")
    storage.write_string(str(tmp_path / "x" / "1.toml"), "")
    assert storage.list_files(str(tmp_path / "x"), "*") == [str(tmp_path / "x" / n) for n in ("1.toml", "2.toml", "y")]
    assert storage.list_files(str(tmp_path / "x"), "?.toml") == [str(tmp_path / "x" / n) for n in ("1.toml", "2.toml")]

    storage.delete(str(deep))
    assert not deep.exists()


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s, d: s.read_string(str(d / "nope")), RuntimeError, "^Failed to read file: .*nope$"),
        (lambda s, d: s.read_string(str(d / "latin1")), RuntimeError, "^Failed to read file: .*latin1$"),
        (lambda s, d: s.read_bytes(str(d / "nope")), RuntimeError, "^Failed to read file: "),
        (lambda s, d: s.delete(str(d / "nope")), RuntimeError, "^Failed to delete file: .*nope$"),
        (lambda s, d: s.write_string(str(d / "latin1" / "x"), ""), RuntimeError, "^Failed to create directory: "),
        (lambda s, d: s.create_dir_all(str(d / "latin1" / "x")), RuntimeError, "^Failed to create directory: "),
        (lambda s, d: s.list_files(str(d), "[abc"), RuntimeError, "^Failed to parse glob pattern$"),
        (lambda s, d: s.write_bytes(str(d / "f"), [1, 256]), OverflowError, "data"),
        (lambda s, d: s.write_bytes(str(d / "f"), [-1]), OverflowError, "data"),
        (lambda s, d: s.write_bytes(str(d / "f"), [2**80]), OverflowError, "data"),
        (lambda s, d: s.write_bytes(str(d / "f"), "hi"), TypeError, "argument 'data'"),
        (lambda s, d: s.write_bytes(str(d / "f"), [b"a"]), TypeError, "argument 'data'"),
        (lambda s, d: s.write_bytes(str(d / "f"), 5), TypeError, "argument 'data'"),
        (lambda s, d: s.write_string(str(d / "f"), b"hi"), TypeError, "argument 'data'"),
        (lambda s, d: s.read_string(d / "latin1"), TypeError, "argument 'path'"),
        (lambda s, d: s.exists(None), TypeError, "argument 'path'"),
        (lambda s, d: s.list_files(d, "*"), TypeError, "argument 'dir'"),
        (lambda s, d: s.list_files(str(d), None), TypeError, "argument 'pattern'"),
        (lambda s, d: FileSystemStorage.at_path(d), TypeError, "argument 'path'"),
        (lambda s, d: FileSystemStorage.init_at(5), TypeError, "argument 'path'"),
    ],
)
def test_failures(tmp_path, call, exc, message):
    (tmp_path / "latin1").write_bytes("caf\xe9".encode("latin-1"))
    storage = FileSystemStorage.at_path(str(tmp_path))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(exc, match=message):
        call(storage, tmp_path)
    # A change that took the ledger's lock before it failed leaves only the lock file.
    assert sorted(set(os.listdir(tmp_path)) - {".lock"}) == before
    assert storage.read_bytes(str(tmp_path / "latin1")) == b"caf\xe9"


def test_listing_never_leaves_the_directory(tmp_path):
    inner = tmp_path / "ledger" / "logs"
    inner.mkdir(parents=True)
    (tmp_path / "secret.toml").write_text("")
    (inner / "2025-03-07.toml").write_text("")
    storage = FileSystemStorage.at_path(str(tmp_path / "ledger"))
    for pattern in ("../*", "../../*.toml", "*/*"):
        with pytest.raises(RuntimeError, match="^Failed to parse glob pattern$"):
            storage.list_files(str(inner), pattern)
    # Wildcard characters in the directory itself are plain characters.
    odd = tmp_path / "we[ir]d*"
    odd.mkdir()
    (odd / "a.toml").write_text("")
    assert storage.list_files(str(odd), "*.toml") == [str(odd / "a.toml")]


def test_paths_that_are_not_utf8_come_back_lossily(tmp_path, monkeypatch):
    home = os.fsencode(str(tmp_path)) + b"/caf\xe9"
    os.makedirs(home + b"/.lumo/logs")
    open(home + b"/.lumo/logs/x.toml", "w").close()
    monkeypatch.delenv("LUMO_DIR", raising=False)
    monkeypatch.setitem(os.environb, b"HOME", home)
    storage = FileSystemStorage.new()
    lossy = str(tmp_path) + "/caf\ufffd/.lumo"
    assert storage.base_dir() == lossy
    assert storage.log_dir() == lossy + "/logs"
    # A path given back by Python is UTF-8 and so names another directory.
    assert storage.list_files(storage.log_dir(), "*") == []


def test_async_methods_refuse_a_nested_call_and_the_rest_work(tmp_path):
    FileSystemStorage.init_at(str(tmp_path / "l"))

    class Nested:
        def __init__(self):
            self.fs = FileSystemStorage.at_path(str(tmp_path / "l"))
            self.sync = None

        def base_dir(self):
            self.sync = (self.fs.base_dir(), self.fs.exists(self.fs.config_file()),
                         FileSystemStorage.at_path("/x").plan_dir())
            return self.fs.base_dir()

        def read_string(self, path):
            return self.fs.read_string(path)

    storage = Nested()
    with pytest.raises(RuntimeError, match="^Failed to call read_string$"):
        lumo_core.Workspace(storage)
    assert storage.sync == (str(tmp_path / "l"), True, "/x/plans")


def test_docstrings_and_no_constructor():
    with pytest.raises(TypeError):
        FileSystemStorage()
    assert FileSystemStorage.new.__doc__.startswith("new()\n\nCreate a new FileSystemStorage using LUMO_DIR or ~/.lumo")
    assert FileSystemStorage.at_path.__doc__.startswith("at_path(path)\n\nCreate a FileSystemStorage at a specific path")
    assert "    A new FileSystemStorage instance for the initialized repository" in FileSystemStorage.init_at.__doc__
    assert FileSystemStorage.base_dir.__doc__ == lumo_core.Storage.base_dir.__doc__
    assert FileSystemStorage.list_files.__doc__.endswith("List files matching a pattern")
    assert "storage = ws.storage()" in lumo_core.Storage.__doc__
    assert not hasattr(lumo_core.Storage, "read_string") and not hasattr(FileSystemStorage, "plugins_dir")


def test_a_file_system_storage_cannot_serve_as_a_storage_object(tmp_path):
    storage = FileSystemStorage.init_at(str(tmp_path / "l"))
    with pytest.raises(RuntimeError, match="^Failed to call read_string$"):
        lumo_core.Workspace(storage)
