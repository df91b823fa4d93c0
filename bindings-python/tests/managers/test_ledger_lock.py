"""One writer at a time per ledger: separate processes and threads never lose a session,
and a lock held too long ends in a clear error instead of a hang."""

import datetime as dt
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import lumo_core
from lumo_core import models
from ledger_support import ZONE, ZONE_NAME, cut_off_carry_over, file_bytes, ledger, settled_today  # noqa: F401 (fixture)

DAY = dt.date(2025, 3, 7)

# Starts `count` sessions on DAY, each with its own title and second.
STARTER = textwrap.dedent(
    """
    import datetime as dt, sys
    from zoneinfo import ZoneInfo
    import lumo_core
    worker, count = int(sys.argv[1]), int(sys.argv[2])
    ws = lumo_core.Workspace()
    base = dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZoneInfo(sys.argv[3]))
    for i in range(count):
        ws.logs.start_session(title=f"w{worker}-s{i}", start_time=base + dt.timedelta(seconds=worker * count + i))
    """
)

# Holds the ledger's lock file the way every program using the module does, says so on
# stdout, and lets go after the given number of seconds.
HOLDER = textwrap.dedent(
    """
    import fcntl, sys, time
    with open(sys.argv[1], "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        print("locked", flush=True)
        time.sleep(float(sys.argv[2]))
    """
)


def run_workers(script, workers, *args):
    """Runs `workers` copies of a script at once, each given its number and then args, and
    waits for all of them to succeed."""
    procs = [
        subprocess.Popen([sys.executable, "-c", script, str(w), *map(str, args)], stderr=subprocess.PIPE, text=True)
        for w in range(workers)
    ]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err


# Moves its own role of the plan "team" along, one replacement at a time: each must find
# the value the previous one wrote.
REPLACER = textwrap.dedent(
    """
    import sys
    import lumo_core
    worker, count = int(sys.argv[1]), int(sys.argv[2])
    plans = lumo_core.Workspace().plans
    for i in range(count):
        changed = plans.replace_field_in_all_plans("role", f"w{worker}-{i}", f"w{worker}-{i + 1}")
        assert changed == 1, (worker, i, changed)
    """
)


# Reads today's log a given number of times.
READER = textwrap.dedent(
    """
    import sys
    import lumo_core
    ws = lumo_core.Workspace()
    for _ in range(int(sys.argv[2])):
        ws.logs.get_log(ws.today())
    """
)


def titles_on(day):
    log = lumo_core.Workspace().logs.get_log(day)
    return sorted(s.title for s in log.timeline)


@pytest.fixture
def holder(ledger):
    """Starts a process that holds the ledger's lock for `seconds`."""
    procs = []

    def start(seconds, lock_file=ledger / ".lock"):
        p = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock_file), str(seconds)], stdout=subprocess.PIPE, text=True)
        procs.append(p)
        assert p.stdout.readline().strip() == "locked"
        return p

    yield start
    for p in procs:
        p.kill()
        p.wait()
        p.stdout.close()


@pytest.mark.parametrize("workers, count", [(8, 25), (2, 50)])
def test_processes_starting_sessions_on_one_day_lose_none(ledger, workers, count):
    run_workers(STARTER, workers, count, ZONE_NAME)
    expected = sorted(f"w{w}-s{i}" for w in range(workers) for i in range(count))
    assert titles_on(DAY) == expected


def test_processes_replacing_plan_values_lose_no_change(ledger):
    workers, count = 6, 20
    roles = ", ".join(f'"w{w}-0"' for w in range(workers))
    (ledger / "plans" / "team.20200101.toml").write_text(f'source = "team"\nvalid_from = "2020-01-01"\nroles = [{roles}]\n')
    run_workers(REPLACER, workers, count)
    plan = lumo_core.Workspace().plans.get_plans(DAY)["team"]
    assert sorted(plan.roles) == sorted(f"w{w}-{count}" for w in range(workers))


def test_a_waiting_process_finishes_once_the_lock_is_released(ledger, holder):
    holder(1.0)
    began = time.monotonic()
    run_workers(STARTER, 1, 1, ZONE_NAME)
    waited = time.monotonic() - began
    assert 0.9 <= waited < 10
    assert titles_on(DAY) == ["w0-s0"]


def test_a_lock_held_past_the_bound_gives_a_clear_error(ledger, holder, monkeypatch):
    holder(60)
    monkeypatch.setenv("LUMO_LOCK_TIMEOUT", "0.5")
    logs = lumo_core.Workspace().logs
    start = dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZONE)
    began = time.monotonic()
    with pytest.raises(ValueError, match=rf"^Ledger {ledger} is locked by another process \(waited 0.5 seconds\)$"):
        logs.start_session(title="late", start_time=start)
    assert 0.45 <= time.monotonic() - began < 5
    for call in (lambda: logs.stop_all_active_sessions(), lambda: logs.write_log_raw(DAY, "x"), lambda: logs.delete_log(DAY)):
        with pytest.raises((ValueError, FileNotFoundError), match="is locked by another process"):
            call()
    assert not logs.log_exists(DAY)


BAD_TIMEOUTS = ["abc", "-1", "+1", "inf", "nan", "2 ", " 2", "0x10", "1e3", "1.", ".5", "1,5", "86401", "86400.5"]


@pytest.mark.parametrize("value", BAD_TIMEOUTS)
def test_a_lock_timeout_that_is_not_understood_fails_every_locked_change(ledger, monkeypatch, value):
    # The lock is free: the value alone fails each change, as the same exception as a
    # lock held too long, before any file is touched.
    ws = lumo_core.Workspace()
    ws.logs.start_session(title="kept", start_time=dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZONE))
    before = file_bytes(ledger)
    monkeypatch.setenv("LUMO_LOCK_TIMEOUT", value)
    refused = f"^Invalid LUMO_LOCK_TIMEOUT '{re.escape(value)}': expected seconds from 0 to 86400$"
    calls = [
        (ValueError, lambda: ws.logs.start_session(title="late", start_time=dt.datetime(2025, 3, 7, 10, 0, tzinfo=ZONE))),
        (ValueError, lambda: ws.logs.write_log_raw(DAY, "x")),
        (FileNotFoundError, lambda: ws.logs.delete_log(DAY)),
        (RuntimeError, lambda: ws.identities.create_identity("me")),
        (RuntimeError, lambda: ws.plans.replace_field_in_all_plans("role", "a", "b")),
    ]
    for error, call in calls:
        with pytest.raises(error, match=refused):
            call()
    assert file_bytes(ledger) == before


def storage_changes(ledger, fresh):
    """Each change that FileSystemStorage itself makes: a write of text and of bytes, a
    removal, and the making of a ledger at `fresh`."""
    storage = lumo_core.FileSystemStorage.at_path(str(ledger))
    return [
        lambda: storage.write_string(str(ledger / "logs" / "new" / "a.toml"), "x"),
        lambda: storage.write_bytes(str(ledger / "b"), b"x"),
        lambda: storage.delete(str(ledger / "config.toml")),
        lambda: lumo_core.FileSystemStorage.init_at(str(fresh)),
    ]


def test_a_lock_timeout_not_understood_fails_the_storage_s_own_changes_first(ledger, tmp_path, monkeypatch):
    fresh = tmp_path / "fresh"
    before = file_bytes(tmp_path)
    monkeypatch.setenv("LUMO_LOCK_TIMEOUT", "abc")
    for call in storage_changes(ledger, fresh):
        with pytest.raises(RuntimeError, match="^Invalid LUMO_LOCK_TIMEOUT 'abc': expected seconds from 0 to 86400$"):
            call()
    assert file_bytes(tmp_path) == before
    assert not fresh.exists() and not (ledger / "logs" / "new").exists()


def test_the_storage_s_own_changes_wait_for_the_lock_and_say_why_they_fail(ledger, tmp_path, holder, monkeypatch):
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    holder(60)
    holder(60, fresh / ".lock")
    before = file_bytes(tmp_path)
    monkeypatch.setenv("LUMO_LOCK_TIMEOUT", "0.2")
    for call in storage_changes(ledger, fresh):
        with pytest.raises(RuntimeError, match=r"^Ledger .* is locked by another process \(waited 0.2 seconds\)$"):
            call()
    assert file_bytes(tmp_path) == before
    assert os.listdir(fresh) == [".lock"]


def test_a_removal_where_no_ledger_exists_makes_nothing(tmp_path, monkeypatch):
    # Taking the lock would make the folder and its ".lock", and such a folder no longer
    # reads as a ledger never made.
    missing = tmp_path / "missing"
    monkeypatch.setenv("LUMO_DIR", str(missing))
    with pytest.raises(RuntimeError, match="^Failed to delete file: "):
        lumo_core.FileSystemStorage.at_path(str(missing)).delete(str(missing / "logs" / "x.toml"))
    assert not missing.exists()
    with pytest.raises(lumo_core.UninitializedLedgerError, match="Run 'lumo init' to create one"):
        lumo_core.Workspace()


@pytest.mark.parametrize("value", ["", "0", "10", "0.25", "86400", "86400.0"])
def test_a_plain_lock_timeout_is_taken(ledger, monkeypatch, value):
    monkeypatch.setenv("LUMO_LOCK_TIMEOUT", value)
    lumo_core.Workspace().logs.start_session(title="t", start_time=dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZONE))
    assert titles_on(DAY) == ["t"]


def test_other_threads_run_while_one_waits_for_the_lock(ledger):
    # This process holds the lock file through a descriptor of its own, which the
    # module's lock waits for like any other program's.
    import fcntl

    logs = lumo_core.Workspace().logs
    outcome = []
    with open(ledger / ".lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiter = threading.Thread(
            target=lambda: outcome.append(logs.start_session(title="t", start_time=dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZONE)))
        )
        waiter.start()
        # The waiting thread does not keep the interpreter lock: this loop runs meanwhile.
        ticks = 0
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            ticks += 1
        assert waiter.is_alive() and not outcome
        assert ticks > 1000
    waiter.join(timeout=10)
    assert outcome == [None]
    assert titles_on(DAY) == ["t"]


def test_processes_reading_today_at_once_finish_a_cut_off_carry_over_once(ledger):
    ws = lumo_core.Workspace()
    logs = ws.logs
    today = settled_today(ws)
    yesterday = today - dt.timedelta(days=1)
    # Two open sessions of one intent, whose continuations share an id.
    sessions = [models.Session(dt.datetime.combine(yesterday, dt.time(h), ZONE), title="running") for h in (9, 20)]
    logs.write_log(models.Log(yesterday, ZONE_NAME, sessions), {})
    cut_off_carry_over(logs, today)

    run_workers(READER, 6, 3)
    assert logs.get_log(yesterday).active_sessions() == []
    continued = logs.get_log(today).timeline
    assert [(s.title, s.end) for s in continued] == [("running", None)] * 2
