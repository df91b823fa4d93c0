"""How long a year of logs takes, against a plain Python reader of the same files.

Builds one temporary ledger with a year of daily logs (8 sessions a day) and prints, all
measured in this one run on that year:

- in process: list_logs with the year's total (total_recorded_time of each log), and
  query_sessions over list_logs, each beside the same result computed by a plain Python
  reader (tomllib + datetime + zoneinfo) of the same files, with the ratio;
- whole process, counted above a bare interpreter start on both sides: "import lumo_core"
  and the year's total, against "import tomllib" and the same sum;
- "import lumo_core" above a bare interpreter start;
- start_session + stop_all_active_sessions on the year's ledger and on a ledger that
  holds only that day, each beside the floor of two atomic writes (temporary file,
  fsync, rename, directory fsync) made in the same logs directory in turns with it,
  with that directory's file-system type;
- the number of cores this process may run on.

Prints figures only; the goals (20x in process on 4 or more cores, 8x on 2; 10x whole
process; import under 5 ms; start+stop within 0.5 ms of the floor) are printed beside
them, never asserted.
"""

import datetime as dt
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib
from zoneinfo import ZoneInfo

import lumo_core
from lumo_core import Filter, query_sessions

from figures import figure, heading, line
from ledger_bench import make_ledger, median_ms

DAYS = 366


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


def plain_python_year_total(log_dir):
    """The year's recorded time, read with tomllib: closed sessions only (the year has no
    open one), end minus start, summed."""
    total = dt.timedelta()
    for name in sorted(os.listdir(log_dir)):
        if not name.endswith(".toml"):
            continue
        with open(os.path.join(log_dir, name), "rb") as f:
            data = tomllib.load(f)
        day = dt.date.fromisoformat(data["date"])
        zone = ZoneInfo(data["timezone"])
        for session in data.get("session", []):
            total += log_time(day, zone, session["end"]) - log_time(day, zone, session["start"])
    return total


def lumo_year_total(logs):
    return sum((log.total_recorded_time() for log in logs.list_logs()), dt.timedelta())


# The whole-process programs: each prints the year's total in seconds.
LUMO_PROGRAM = """
import datetime, lumo_core
logs = lumo_core.Workspace().logs
print(int(sum((log.total_recorded_time() for log in logs.list_logs()), datetime.timedelta()).total_seconds()))
"""

PLAIN_PROGRAM = """
import datetime, os, sys, tomllib
from zoneinfo import ZoneInfo
log_dir = sys.argv[1]
total = datetime.timedelta()
def at(day, zone, text):
    if "+" in text or ("-" in text and len(text) >= 6):
        return datetime.datetime.strptime(f"{day.isoformat()}T{text}", "%Y-%m-%dT%H:%M%z")
    hour, minute = (int(part) for part in text.split(":"))
    return datetime.datetime(day.year, day.month, day.day, hour, minute, tzinfo=zone)
for name in sorted(os.listdir(log_dir)):
    if not name.endswith(".toml"):
        continue
    with open(os.path.join(log_dir, name), "rb") as f:
        data = tomllib.load(f)
    day = datetime.date.fromisoformat(data["date"])
    zone = ZoneInfo(data["timezone"])
    for s in data.get("session", []):
        total += at(day, zone, s["end"].strip()) - at(day, zone, s["start"].strip())
print(int(total.total_seconds()))
"""


def paired(ours, plain, rounds):
    """Medians (ms) of two ways to the same result, timed in turns, and the median of the
    rounds' ratios plain / ours: a busy moment of the machine falls on both alike."""
    ours_ms, plain_ms = [], []
    for _ in range(rounds):
        for fn, times in ((ours, ours_ms), (plain, plain_ms)):
            t0 = time.perf_counter()
            fn()
            times.append((time.perf_counter() - t0) * 1000)
    ratio = statistics.median(p / o for o, p in zip(ours_ms, plain_ms))
    return statistics.median(ours_ms), statistics.median(plain_ms), ratio


def process_medians(programs, rounds, base):
    """Wall time (ms) of each command above the `base` command, run in interleaved
    rounds: the median over the rounds of each round's difference, so that a busy moment
    of the machine falls on a command and its base alike. Also each command's last output
    and the base's own median."""
    times = {name: [] for name in programs}
    outputs = {}
    for _ in range(rounds):
        for name, argv in programs.items():
            t0 = time.perf_counter()
            done = subprocess.run(argv, check=True, capture_output=True, text=True)
            times[name].append((time.perf_counter() - t0) * 1000)
            outputs[name] = done.stdout.strip()
    above = {name: statistics.median(t - b for t, b in zip(times[name], times[base])) for name in programs}
    return above, outputs, statistics.median(times[base])


def file_system_type(path):
    """The type of the file system holding `path`, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) < 3:
                continue
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def atomic_write(directory, name, data):
    """What the storage does for every write: temporary file, fsync, rename, directory fsync."""
    temp = os.path.join(directory, f".{name}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, os.path.join(directory, name))
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def start_stop_and_floor_ms(ws, repeat):
    """Medians of start + stop on today's log as it stands, and of the floor of two atomic
    writes of that log's text in the same directory, taken in turns so that the disk's
    busy moments fall on both alike. The day is put back as it was after each pair (not
    timed), so every pair meets the same day."""
    logs = ws.logs
    today = ws.today()
    log_dir = os.path.dirname(logs.log_file_path(today))
    before = logs.read_log_raw(today) if logs.log_exists(today) else None
    pairs, floors = [], []
    for i in range(repeat):
        t0 = time.perf_counter()
        logs.start_session(title=f"bench {i}", trackers=["work:T-1"])
        logs.stop_all_active_sessions()
        pairs.append((time.perf_counter() - t0) * 1000)
        text = logs.read_log_raw(today).encode()
        if before is None:
            logs.delete_log(today)
        else:
            logs.write_log_raw(today, before)
        t0 = time.perf_counter()
        atomic_write(log_dir, "floor-a.txt", text)
        atomic_write(log_dir, "floor-b.txt", text)
        floors.append((time.perf_counter() - t0) * 1000)
    return statistics.median(pairs), statistics.median(floors)


def main():
    cores = len(os.sched_getaffinity(0))
    line(f"lumo_core {lumo_core.version()}")
    line(f"cores this process may run on: {cores} (of {os.cpu_count()} in the machine)")
    with tempfile.TemporaryDirectory(prefix="lumo-year-bench-") as tmp:
        base = os.path.join(tmp, "year")
        ws = make_ledger(base, DAYS)
        logs = ws.logs
        log_dir = os.path.join(base, "logs")
        sizes = [os.path.getsize(os.path.join(log_dir, n)) for n in os.listdir(log_dir)]
        line(f"a year: {len(sizes)} daily logs of 8 sessions, {statistics.mean(sizes) / 1024:.1f} KB each on average")

        # The two readers must agree, or the ratios mean nothing.
        ours_total = lumo_year_total(logs)
        plain_total = plain_python_year_total(log_dir)
        role_dev = [Filter.parse("role~dev")]
        ours_query = query_sessions(logs.list_logs(), role_dev, None, None)
        plain_query = plain_python_query(log_dir, "dev")
        if ours_total != plain_total or ours_query != plain_query:
            raise SystemExit(f"the readers disagree: {ours_total} / {plain_total}, {ours_query} / {plain_query}")

        heading("in process (medians of 21 rounds; each round times both readers, one after the other)")
        year_logs = logs.list_logs()
        list_ms = median_ms(lambda: logs.list_logs(), 21)
        total = paired(lambda: lumo_year_total(logs), lambda: plain_python_year_total(log_dir), 21)
        query = paired(lambda: query_sessions(logs.list_logs(), role_dev, None, None),
                       lambda: plain_python_query(log_dir, "dev"), 21)
        figure("list_logs (reads all the year's logs)", list_ms)
        figure("  query_sessions alone, on logs already read", median_ms(lambda: query_sessions(year_logs, role_dev, None, None), 30))
        figure("year total: list_logs + total_recorded_time of each", total[0])
        figure("year total: plain Python reader (tomllib)", total[1])
        figure("year total ratio, plain Python / lumo_core", total[2], "x", "(goal: 20x on 4+ cores, 8x on 2)")
        figure("year query: query_sessions(list_logs(), role~dev)", query[0])
        figure("year query: plain Python reader (tomllib)", query[1])
        figure("year query ratio, plain Python / lumo_core", query[2], "x", "(goal: 20x on 4+ cores, 8x on 2)")

        heading("whole process (median over 25 interleaved rounds of each program's time above a bare start)")
        with tempfile.NamedTemporaryFile("w", suffix=".py", dir=tmp, delete=False) as f:
            f.write(PLAIN_PROGRAM)
            plain_program = f.name
        py = sys.executable
        above, outputs, bare = process_medians(
            {
                "bare": [py, "-c", "pass"],
                "import": [py, "-c", "import lumo_core"],
                "lumo": [py, "-c", LUMO_PROGRAM],
                "plain": [py, plain_program, log_dir],
            },
            25,
            "bare",
        )
        if outputs["lumo"] != outputs["plain"] or int(outputs["lumo"]) != int(ours_total.total_seconds()):
            raise SystemExit(f"the programs disagree: {outputs}")
        figure("bare interpreter start (python -c pass)", bare)
        figure("import lumo_core, above the bare start", above["import"], "ms", "(goal: under 5 ms)")
        figure("import lumo_core + year total, above the bare start", above["lumo"])
        figure("import tomllib + same sum, above the bare start", above["plain"])
        figure("whole-process ratio, plain Python / lumo_core", above["plain"] / above["lumo"], "x", "(goal: 10x)")

        heading("start_session + stop_all_active_sessions (median of 60 pairs)")
        year_pair, floor = start_stop_and_floor_ms(ws, 60)
        # The same day in a ledger that holds nothing else: the pair's cost does not grow
        # with the number of logs.
        one_base = os.path.join(tmp, "one-day")
        one_ws = make_ledger(one_base, 1)
        one_pair, one_floor = start_stop_and_floor_ms(one_ws, 60)
        os.environ["LUMO_DIR"] = base
        line(f"  the logs directory is on {file_system_type(log_dir)}")
        figure(f"on the year's ledger ({DAYS} logs), today's log of 8 sessions", year_pair)
        figure("floor: two atomic writes of that log in the same directory", floor)
        figure("start+stop on the year above the floor", year_pair - floor, "ms", "(goal: at most 0.5 ms)")
        figure("on a ledger holding only that day", one_pair)
        figure("  its floor, measured alike", one_floor)
        figure("start+stop on the one-day ledger above its floor", one_pair - one_floor)


if __name__ == "__main__":
    main()
