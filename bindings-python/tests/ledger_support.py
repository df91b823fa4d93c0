"""Temporary ledgers and a storage object written in Python, shared by the ledger tests."""

import datetime as dt
import fnmatch
import posixpath
from zoneinfo import ZoneInfo

import pytest

import lumo_core

ZONE_NAME = "Europe/Berlin"
ZONE = ZoneInfo(ZONE_NAME)

WORK_PLAN = """source = "work"
valid_from = "2020-01-01"
roles = ["dev"]

[trackers]
ABC-1 = "Build the thing"
ABC-2 = "Fix the other thing"
"""


def write_config(base, zone_name=ZONE_NAME):
    (base / "config.toml").write_text(f'timezone = "{zone_name}"\n')


@pytest.fixture
def ledger(tmp_path, monkeypatch):
    """A fresh ledger in Europe/Berlin with one plan, LUMO_DIR pointing at it."""
    base = tmp_path / "ledger"
    monkeypatch.setenv("LUMO_DIR", str(base))
    lumo_core.FileSystemStorage.init_at(str(base))
    write_config(base)
    (base / "plans" / "work.20200101.toml").write_text(WORK_PLAN)
    return base


@pytest.fixture
def ws(ledger):
    return lumo_core.Workspace()


def files_under(root):
    """Every file below root, as paths relative to it."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def midnight(date, zone=ZONE):
    return dt.datetime(date.year, date.month, date.day, tzinfo=zone)


def log_duration(seconds):
    """The duration wording of a log file comment, as in "1 hour, 1 minute and 1 second"."""

    def unit(n, name):
        return f"{n} {name}" + ("" if n == 1 else "s")

    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    parts = []
    if hours:
        parts.append(unit(hours, "hour"))
    if minutes:
        parts.append(unit(minutes, "minute"))
    if secs or not parts:
        parts.append(unit(secs, "second"))
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]


class DictStorage:
    """A ledger kept in memory: file path -> str or bytes, plus a set of directories.

    Follows the meaning of the storage protocol: writes create missing parents,
    list_files gives direct entries matching the wildcard. Every call is recorded.
    """

    def __init__(self, root="/ledger", zone_name=ZONE_NAME):
        self.root = root
        self.files = {posixpath.join(root, "config.toml"): f'timezone = "{zone_name}"\n'}
        self.dirs = {root}
        self.calls = []

    def _parents(self, path):
        parent = posixpath.dirname(path)
        while parent and parent not in self.dirs:
            self.dirs.add(parent)
            parent = posixpath.dirname(parent)

    def base_dir(self):
        self.calls.append(("base_dir",))
        return self.root

    def read_bytes(self, path):
        self.calls.append(("read_bytes", path))
        data = self.files[path]
        return data if isinstance(data, bytes) else data.encode()

    def read_string(self, path):
        self.calls.append(("read_string", path))
        data = self.files[path]
        return data.decode() if isinstance(data, bytes) else data

    def write_bytes(self, path, data):
        self.calls.append(("write_bytes", path))
        self._parents(path)
        self.files[path] = bytes(data)

    def write_string(self, path, contents):
        self.calls.append(("write_string", path))
        self._parents(path)
        self.files[path] = contents

    def delete(self, path):
        self.calls.append(("delete", path))
        del self.files[path]

    def exists(self, path):
        self.calls.append(("exists", path))
        return path in self.files or path in self.dirs

    def create_dir_all(self, path):
        self.calls.append(("create_dir_all", path))
        self.dirs.add(path)
        self._parents(path)

    def list_files(self, dir, pattern):
        self.calls.append(("list_files", dir, pattern))
        names = {p for p in list(self.files) + list(self.dirs) if posixpath.dirname(p) == dir and p != dir}
        return sorted(p for p in names if fnmatch.fnmatchcase(posixpath.basename(p), pattern))

    def paths_used(self):
        return [c[1] for c in self.calls if len(c) > 1]
