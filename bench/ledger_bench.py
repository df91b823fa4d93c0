"""Timings of everyday ledger work on a year of daily logs.

Builds a temporary ledger with a year of logs (8 sessions a day) and a few plans, then
prints the median time of: opening a Workspace, get_log of today, a start+stop pair,
list_logs (which reads every log of the year), and the year's time by role: a
query_sessions over list_logs beside the same sum by a plain Python reader (tomllib) of
the same files, with the ratio of the two. Prints figures only.
"""

import datetime as dt
import os
import statistics
import tempfile
import time
import tomllib
from zoneinfo import ZoneInfo

import lumo_core
from lumo_core import FileSystemStorage, Filter, Workspace, models, query_sessions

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


def log_time(day, zone, text):
    """A time of a log file: "HH:MM" on the log's day, or "HH:MM+HHMM" with an offset."""
    text = text.strip()
    if "+" in text or ("-" in text and len(text) >= 6):
        return dt.datetime.strptime(f"{day.isoformat()}T{text}", "%Y-%m-%dT%H:%M%z")
    hour, minute = (int(part) for part in text.split(":"))
    return dt.datetime(day.year, day.month, day.day, hour, minute, tzinfo=zone)


def plain_python_query(log_dir, needle):
    """Seconds per role of the closed sessions whose role contains `needle`, read with tomllib."""
    totals = {}
    for name in sorted(os.listdir(log_dir)):
        if not name.endswith(".toml"):
            continue
        with open(os.path.join(log_dir, name), "rb") as f:
            data = tomllib.load(f)
        day = dt.date.fromisoformat(data["date"])
        zone = ZoneInfo(data["timezone"])
        for session in data.get("session", []):
            role = session.get("role")
            if role is None or needle.lower() not in role.lower() or "end" not in session:
                continue
            start = log_time(day, zone, session["start"])
            end = log_time(day, zone, session["end"])
            if end >= start:
                totals[(role,)] = totals.get((role,), dt.timedelta()) + (end - start)
    return {key: int(total.total_seconds()) for key, total in totals.items()}


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def storage_log_dir(ws):
    return ws.storage().log_dir()


def main():
    with tempfile.TemporaryDirectory(prefix="lumo-bench-") as tmp:
        base = os.path.join(tmp, "ledger")
        os.environ["LUMO_DIR"] = base
        FileSystemStorage.init_at(base)
        with open(os.path.join(base, "config.toml"), "w") as f:
            f.write(f'timezone = "{ZONE_NAME}"\n')
        for source in SOURCES:
            with open(os.path.join(base, "plans", f"{source}.20200101.toml"), "w") as f:
                f.write(plan_text(source))

        ws = Workspace()
        logs = ws.logs
        today = ws.today()
        names = {f"{s}:T-{i}": f"Tracker {i} of {s}" for s in SOURCES for i in range(20)}
        t0 = time.perf_counter()
        for back in range(365, -1, -1):  # a year back, and today
            logs.write_log(day_log(today - dt.timedelta(days=back)), names)
        build_s = time.perf_counter() - t0
        print(f"lumo_core {lumo_core.version()}")
        print(f"built 366 daily logs of 8 sessions in {build_s:.2f} s")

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
            print(f"{label:<45} median {median_ms(fn, repeat):9.3f} ms  ({repeat} runs)")

        # The year's time by role, both ways; the two must agree for the figures to mean anything.
        role_dev = [Filter.parse("role~dev")]
        ours = query_sessions(logs.list_logs(), role_dev, None, None)
        plain = plain_python_query(storage_log_dir(ws), "dev")
        if ours != plain:
            raise SystemExit(f"the two year queries disagree:\n  lumo_core: {ours}\n  tomllib:   {plain}")
        year_logs = logs.list_logs()
        query_rows = [
            ("year query: query_sessions(list_logs(), role~dev)",
             lambda: query_sessions(logs.list_logs(), role_dev, None, None)),
            ("year query: plain Python reader (tomllib)", lambda: plain_python_query(storage_log_dir(ws), "dev")),
        ]
        medians = []
        for label, fn in query_rows:
            medians.append(median_ms(fn, 5))
            print(f"{label:<52} median {medians[-1]:9.3f} ms  (5 runs)")
        print(f"{'  query_sessions alone on logs already read':<52} median "
              f"{median_ms(lambda: query_sessions(year_logs, role_dev, None, None), 20):9.3f} ms  (20 runs)")
        print(f"year query ratio lumo_core / tomllib: {medians[0] / medians[1]:.2f} "
              f"({sum(ours.values()) // 3600} hours over {len(ours)} roles, both agree)")


if __name__ == "__main__":
    main()
