"""Temporary ledgers, fixture plugins, storage objects written in Python, fresh
interpreters and time limits, shared by the ledger tests."""

import contextlib
import datetime as dt
import fnmatch
import os
import posixpath
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unicodedata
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


def add_plugin(base, name, source):
    """Puts a plugin into the ledger at base, as plugins/{name}/plugin/plugin.py."""
    path = base / "plugins" / name / "plugin"
    path.mkdir(parents=True, exist_ok=True)
    (path / "plugin.py").write_text(textwrap.dedent(source))


def run_isolated(script, *args, timeout=60, **kw):
    """Runs a script in a fresh interpreter, with args as sys.argv[1:], and gives what it
    printed; a hang fails the test instead of the run."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            capture_output=True, text=True, timeout=timeout, **kw)
    assert result.returncode == 0, result.stderr
    return result.stdout


@contextlib.contextmanager
def deadline(seconds, failure="nothing"):
    """Ends the block with a TimeoutError after `seconds`. A wait of the module checks
    signals, so this also ends a wait for an event that never comes."""

    def on_alarm(signum, frame):
        raise TimeoutError(f"{failure} within {seconds} s")

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def files_under(root):
    """Every file below root, as paths relative to it."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def file_bytes(root):
    """Every file below root, as a map from its path relative to root to its bytes."""
    return {name: (root / name).read_bytes() for name in files_under(root)}


def midnight(date, zone=ZONE):
    return dt.datetime(date.year, date.month, date.day, tzinfo=zone)


def cut_off_carry_over(logs, today):
    """Carries yesterday's open sessions over into today, then puts yesterday's file back as
    it was: what a kill between the carry-over's two writes leaves."""
    yesterday = today - dt.timedelta(days=1)
    before = logs.read_log_raw(yesterday)
    logs.get_log(today)
    logs.write_log_raw(yesterday, before)


def settled_today(ws):
    """Today, once no midnight falls within the next ten seconds (a test of today's file
    must not see the day change under it)."""
    now = ws.now()
    if now.time() >= dt.time(23, 59, 50):
        time.sleep((midnight(ws.today() + dt.timedelta(days=1), now.tzinfo) - now).total_seconds() + 0.5)
    return ws.today()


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


class UnfilteredStorage(DictStorage):
    """A DictStorage whose list_files gives every direct entry, whatever the pattern."""

    def list_files(self, dir, pattern):
        return super().list_files(dir, "*")


class FoldingStorage(DictStorage):
    """A DictStorage whose names compare as the default file system of some platforms
    compares them: without regard to case or Unicode normalisation, keeping the spelling
    a file was created with. Work.20250101.toml and work.20250101.toml are one file."""

    @staticmethod
    def _fold(path):
        return unicodedata.normalize("NFD", path).casefold()

    def _stored(self, path):
        folded = self._fold(path)
        return next((p for p in (*self.files, *self.dirs) if self._fold(p) == folded), path)

    def read_bytes(self, path):
        return super().read_bytes(self._stored(path))

    def read_string(self, path):
        return super().read_string(self._stored(path))

    def write_bytes(self, path, data):
        super().write_bytes(self._stored(path), data)

    def write_string(self, path, contents):
        super().write_string(self._stored(path), contents)

    def delete(self, path):
        super().delete(self._stored(path))

    def exists(self, path):
        return super().exists(self._stored(path))

    def create_dir_all(self, path):
        super().create_dir_all(self._stored(path))


class DiskStorage:
    """A storage object written in Python over a ledger directory on disk (plugin files
    must be real files). Every call is recorded, with the thread that made it."""

    def __init__(self, root):
        self.root = str(root)
        self.calls = []
        self.threads = set()

    def _note(self, *call):
        self.calls.append(call)
        self.threads.add(threading.get_ident())

    def base_dir(self):
        self._note("base_dir")
        return self.root

    def read_bytes(self, path):
        self._note("read_bytes", path)
        with open(path, "rb") as f:
            return f.read()

    def read_string(self, path):
        self._note("read_string", path)
        with open(path, encoding="utf-8") as f:
            return f.read()

    def write_bytes(self, path, data):
        self._note("write_bytes", path)
        with open(path, "wb") as f:
            f.write(data)

    def write_string(self, path, contents):
        self._note("write_string", path)
        with open(path, "w", encoding="utf-8") as f:
            f.write(contents)

    def delete(self, path):
        self._note("delete", path)
        os.remove(path)

    def exists(self, path):
        self._note("exists", path)
        return os.path.exists(path)

    def create_dir_all(self, path):
        self._note("create_dir_all", path)
        os.makedirs(path, exist_ok=True)

    def list_files(self, dir, pattern):
        self._note("list_files", dir, pattern)
        if not os.path.isdir(dir):
            return []
        return sorted(os.path.join(dir, n) for n in os.listdir(dir) if fnmatch.fnmatchcase(n, pattern))
