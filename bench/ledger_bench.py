"""Timings of everyday ledger work on a year of daily logs.

Builds a temporary ledger with a year of logs (8 sessions a day) and a few plans, then
prints the median time of: opening a Workspace, get_log of today, a start+stop pair,
and list_logs (which reads every log of the year). Prints figures only; year_bench.py
sets the year's reading against a plain Python reader of the same files.
"""

import datetime as dt
import os
import statistics
import tempfile
import time
from zoneinfo import ZoneInfo

import lumo_core
from lumo_core import FileSystemStorage, Workspace, models

from figures import figure, line

ZONE_NAME = "Europe/Berlin"
ZONE = ZoneInfo(ZONE_NAME)
SOURCES = ["work", "client", "home"]


def plan_text(source, n_trackers=20):
    trackers = "\n".join(f'T-{i} = "Tracker {i} of {source}"' for i in range(n_trackers))
    return (f'source = "{source}"\nvalid_from = "2020-01-01"\nroles = ["dev", "lead"]\n'
            f'modes = ["focus", "meeting"]\n\n[trackers]\n{trackers}\n')


def day_log(day):
    sessions = []
    for i in range(8):
        start = dt.datetime(day.year, day.month, day.day, 8 + i, 0, tzinfo=ZONE)
        source = SOURCES[i % len(SOURCES)]
        sessions.append(models.Session(start, title=f"Task {i}", role=f"{source}:dev", trackers=[f"{source}:T-{i}"],
                                       end=start + dt.timedelta(minutes=50), note="benchmark"))
    return models.Log(day, ZONE_NAME, sessions)


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def make_ledger(base, days):
    """A ledger at `base` (and LUMO_DIR pointing at it) with the plans of SOURCES and a log
    for each of the `days` days up to today; gives its Workspace."""
    FileSystemStorage.init_at(base)
    with open(os.path.join(base, "config.toml"), "w") as f:
        f.write(f'timezone = "{ZONE_NAME}"\n')
    for source in SOURCES:
        with open(os.path.join(base, "plans", f"{source}.20200101.toml"), "w") as f:
            f.write(plan_text(source))
    os.environ["LUMO_DIR"] = base
    ws = Workspace()
    names = {f"{s}:T-{i}": f"Tracker {i} of {s}" for s in SOURCES for i in range(20)}
    today = ws.today()
    for back in range(days - 1, -1, -1):
        ws.logs.write_log(day_log(today - dt.timedelta(days=back)), names)
    return ws


def main():
    with tempfile.TemporaryDirectory(prefix="lumo-bench-") as tmp:
        t0 = time.perf_counter()
        ws = make_ledger(os.path.join(tmp, "ledger"), 366)  # a year back, and today
        build_s = time.perf_counter() - t0
        logs = ws.logs
        today = ws.today()
        line(f"lumo_core {lumo_core.version()}")
        figure("write 366 daily logs of 8 sessions", build_s, "s")

        counter = iter(range(10**6))

        def start_stop():
            logs.start_session(title=f"bench {next(counter)}", trackers=["work:T-1"])
            logs.stop_all_active_sessions()

        rows = [
            ("open a Workspace", lambda: Workspace(), 50),
            ("get_log(today)", lambda: logs.get_log(today), 50),
            ("start_session + stop_all_active_sessions", start_stop, 30),
            ("list_logs (reads all 366 logs)", lambda: logs.list_logs(), 5),
        ]
        for label, fn, repeat in rows:
            figure(f"{label}, median of {repeat}", median_ms(fn, repeat))


if __name__ == "__main__":
    main()
