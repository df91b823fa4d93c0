"""Writers killed at random moments leave no broken file and no pile of temporary files."""

import datetime as dt
import os
import random
import signal
import time

import lumo_core
from ledger_support import ledger  # noqa: F401 (fixture)

KILLS = 300


def writer_loop(logs):
    """Starts and stops sessions until killed; never returns."""
    try:
        i = 0
        while True:
            logs.start_session(title=f"s{i}")
            logs.stop_all_active_sessions()
            i += 1
    finally:
        os._exit(1)


def test_random_kills_during_start_and_stop_leave_whole_files(ledger):
    ws = lumo_core.Workspace()
    logs = ws.logs
    logs.start_session(title="first")
    logs.stop_all_active_sessions()
    rng = random.Random(8)
    for _ in range(KILLS):
        pid = os.fork()
        if pid == 0:
            writer_loop(logs)
        time.sleep(rng.uniform(0.0, 0.015))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)

    # The writers did write between the kills (each session is one start and one stop).
    assert len(logs.get_log(ws.today()).timeline) > KILLS // 10

    log_dir = ledger / "logs"
    leftovers = [p.name for p in log_dir.iterdir() if not p.name.endswith(".toml")]
    assert len(leftovers) <= 1, leftovers
    assert all(name.startswith(".") and name.endswith(".toml.tmp") for name in leftovers)
    for path in log_dir.glob("*.toml"):
        day = dt.date.fromisoformat(path.stem)
        log = logs.get_log(day)  # raises if the file is broken
        # Every stop ends all open sessions, so sessions left open by writers killed after
        # their start can only follow the last stop: open ones form the tail.
        ended = [s.end is not None for s in log.timeline]
        assert log.timeline and ended == sorted(ended, reverse=True), ended
    # Every session kept its id, start and end: rewriting the day changes no session. (The
    # text itself may differ: a session left open shows a duration counted up to the write.)
    today = ws.today()
    before = [(s.id, s.title, s.start, s.end) for s in logs.get_log(today).timeline]
    logs.write_log(logs.get_log(today), {})
    assert [(s.id, s.title, s.start, s.end) for s in logs.get_log(today).timeline] == before
