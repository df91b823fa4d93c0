import collections
import datetime as dt
import re
import threading
from zoneinfo import ZoneInfo

import pytest

import lumo_core
from lumo_core import Workspace
from lumo_core import models

Log, Session = models.Log, models.Session
from ledger_support import (  # noqa: F401
    ZONE,
    ZONE_NAME,
    DictStorage,
    DiskStorage,
    cut_off_carry_over,
    file_bytes,
    files_under,
    ledger,
    midnight,
    run_isolated,
    settled_today,
    write_config,
    ws,
)

DAY = dt.date(2025, 3, 7)


def at(day, hour, minute=0):
    return dt.datetime(day.year, day.month, day.day, hour, minute, tzinfo=ZONE)


def later_today(ws):
    """A start still in the future and still on today's date, whatever the clock reads: a
    start after midnight would belong to tomorrow's log, which carries nothing over."""
    tomorrow = midnight(settled_today(ws) + dt.timedelta(days=1))
    now = ws.now()
    return now + min(dt.timedelta(hours=1), (tomorrow - now) / 2)


def closed(day, title, start_hour, end_hour, **fields):
    return Session(at(day, start_hour), title=title, end=at(day, end_hour), **fields)


@pytest.fixture
def logs(ws):
    return ws.logs


@pytest.fixture
def three_days(logs):
    """Logs of 2025-03-05 .. 2025-03-07, one closed session each."""
    days = [dt.date(2025, 3, d) for d in (5, 6, 7)]
    for i, day in enumerate(days):
        logs.write_log(Log(day, ZONE_NAME, [closed(day, f"day {i}", 9, 10, role=f"work:r{i % 2}")]), {})
    return days


def test_class_shape(logs):
    cls = lumo_core.managers.LogManager
    with pytest.raises(TypeError):
        cls()
    assert cls.log_exists.__doc__.endswith("Check if a log exists for the given date")
    assert cls.list_logs_recent.__doc__.endswith("List the N most recent logs (returns Log objects, sorted oldest-first)")
    assert "Returns tuple of (logs_updated, sessions_updated)" in cls.replace_field_in_all_logs.__doc__
    assert logs.timezone() == ZONE


def test_raw_text_round_trip_and_paths(logs, ledger):
    assert not logs.log_exists(DAY)
    path = logs.log_file_path(DAY)
    assert path == str(ledger / "logs" / "2025-03-07.toml")
    logs.write_log_raw(DAY, "anything at all\n")
    assert logs.log_exists(DAY)
    assert logs.read_log_raw(DAY) == "anything at all\n"
    assert (ledger / "logs" / "2025-03-07.toml").read_text() == "anything at all\n"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda m: m.read_log_raw(DAY), FileNotFoundError, "^Failed to read log file for 2025-03-07$"),
        (lambda m: m.delete_log(DAY), FileNotFoundError, "^Log for 2025-03-07 does not exist$"),
        (lambda m: m.stop_all_active_sessions(), ValueError, "^No active session to stop$"),
        (lambda m: m.stop_session("zzz"), ValueError, "^Session not found: no open session with id starting 'zzz'$"),
        (lambda m: m.start_session(trackers=["work:NOPE", "work:ABC-1", "x:Y"]), ValueError,
         "^Tracker (work:NOPE, x:Y|x:Y, work:NOPE) not found in today's plan$"),
        (lambda m: m.start_session(start_time=m_now(m) + dt.timedelta(hours=1)), ValueError,
         "^Cannot start session in the future: "),
        (lambda m: m.start_session(start_time=dt.datetime(2025, 3, 7, 9)), ValueError,
         "^Expected timezone-aware datetime$"),
    ],
)
def test_failures_of_the_operations(logs, ledger, call, exc, message):
    before = files_under(ledger)
    with pytest.raises(exc, match=message):
        call(logs)
    assert files_under(ledger) == before  # nothing written


def m_now(_manager):
    return dt.datetime.now(ZONE)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m.log_exists("2025-03-07"), "date"),
        (lambda m: m.read_log_raw(None), "date"),
        (lambda m: m.write_log_raw("2025-03-07", "x"), "date"),
        (lambda m: m.write_log_raw(dt.datetime(2025, 3, 7), 5), "contents"),  # contents checked before conversion
        (lambda m: m.get_log(20250307), "date"),
        (lambda m: m.delete_log(object()), "date"),
        (lambda m: m.log_file_path(b"2025-03-07"), "date"),
        (lambda m: m.list_logs_recent("2"), "n"),
        (lambda m: m.list_logs_recent(2.0), "n"),
        (lambda m: m.write_log(DAY, {}), "log"),
        (lambda m: m.write_log(Log(DAY, ZONE_NAME), [("a", "b")]), "trackers"),
        (lambda m: m.write_log(Log(DAY, ZONE_NAME), {"a": 1}), "trackers"),
        (lambda m: m.stop_session(7), "id_prefix"),
        (lambda m: m.get_field_usage_stats(None), "field"),
        (lambda m: m.replace_field_in_all_logs("role", 1, "b", {}), "old_value"),
        (lambda m: m.replace_field_in_all_logs("role", "a", "b", None), "trackers"),
        (lambda m: m.start_session(title=5), "title"),
        (lambda m: m.start_session(note=b"x"), "note"),
        (lambda m: m.start_session(trackers="work:ABC-1"), "trackers"),
        (lambda m: m.start_session(trackers=None), "trackers"),
        (lambda m: m.start_session(trackers=[1]), "trackers"),
        (lambda m: m.start_session(start_time=DAY), "start_time"),
    ],
)
def test_argument_type_errors_name_the_argument(logs, ledger, call, name):
    before = files_under(ledger)
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(logs)
    assert files_under(ledger) == before


def test_a_datetime_given_as_date_is_refused_by_the_conversion(logs):
    with pytest.raises(ValueError, match="^trailing input$"):
        logs.get_log(dt.datetime(2025, 3, 7, 12))


def test_listing(logs, ledger, three_days):
    for junk in ("notes.toml", "2025-03-07.bak.toml", "2025-03-08.txt", "2025-02-30.toml"):
        (ledger / "logs" / junk).write_text("junk")
    assert logs.list_log_dates() == three_days
    listed = logs.list_logs()
    assert [log.date for log in listed] == three_days
    assert [log.timeline[0].title for log in listed] == ["day 0", "day 1", "day 2"]

    assert logs.list_logs_recent(0) == []
    assert [log.date for log in logs.list_logs_recent(2)] == three_days[1:]
    assert [log.date for log in logs.list_logs_recent(10)] == three_days
    assert [log.date for log in logs.list_logs_recent(True)] == three_days[2:]  # an int all the same
    with pytest.raises(OverflowError):
        logs.list_logs_recent(-1)


def test_a_broken_day_fails_the_whole_listing(logs, ledger, three_days):
    (ledger / "logs" / "2025-03-06.toml").write_text("[[[ not toml")
    for call in (logs.list_logs, lambda: logs.list_logs_recent(2)):
        with pytest.raises(ValueError, match="^Failed to parse log file for 2025-03-06$"):
            call()
    assert [log.date for log in logs.list_logs_recent(1)] == three_days[2:]


def test_get_log_of_a_day_without_file_is_empty_and_writes_nothing(logs, ledger):
    before = files_under(ledger)
    log = logs.get_log(DAY)
    assert (log.date, log.timezone, log.timeline) == (DAY, ZONE, [])
    assert files_under(ledger) == before


def test_write_log_names_trackers_in_comments_and_delete_log_removes_it(logs, ledger):
    log = Log(DAY, ZONE_NAME, [closed(DAY, "t", 9, 10, trackers=["work:ABC-1"])])
    logs.write_log(log, {"work:ABC-1": "Build the thing"})
    text = (ledger / "logs" / "2025-03-07.toml").read_text()
    assert 'trackers = "work:ABC-1" # Build the thing' in text
    assert logs.get_log(DAY).timeline[0].trackers == ["work:ABC-1"]
    logs.delete_log(DAY)
    assert not logs.log_exists(DAY)


def test_start_and_stop_sessions(ws, logs, ledger):
    today = settled_today(ws)
    before = ws.now().replace(second=0, microsecond=0)  # a log keeps whole minutes
    logs.start_session()  # untitled, now, no trackers
    after = ws.now()
    logs.start_session(title="second", trackers=["work:ABC-1", "work:ABC-1"], start_time=midnight(today))
    log = logs.get_log(today)
    untitled, second = sorted(log.timeline, key=lambda s: s.title is not None)
    assert untitled.title is None and untitled.trackers == [] and untitled.end is None
    assert before <= untitled.start <= after
    assert second.trackers == ["work:ABC-1", "work:ABC-1"]
    assert len(log.active_sessions()) == 2  # starting does not end the other one

    logs.stop_session(second.id[:6])
    assert [s.title for s in logs.get_log(today).active_sessions()] == [None]
    logs.stop_all_active_sessions()
    assert logs.get_log(today).active_sessions() == []
    with pytest.raises(ValueError, match="^No active session to stop$"):
        logs.stop_all_active_sessions()


def test_a_start_in_another_zone_lands_on_its_own_local_date(logs):
    start = dt.datetime(2025, 3, 8, 7, 0, tzinfo=ZoneInfo("Asia/Tokyo"))
    assert start.astimezone(ZONE).date() == DAY  # still the 7th in the ledger's zone
    logs.start_session(title="far away", start_time=start)
    assert logs.log_exists(dt.date(2025, 3, 8)) and not logs.log_exists(DAY)
    assert logs.get_log(dt.date(2025, 3, 8)).timeline[0].title == "far away"


def test_a_start_in_another_zone_keeps_its_instant(logs):
    start = dt.datetime(2025, 3, 8, 7, 0, tzinfo=ZoneInfo("Asia/Tokyo"))
    logs.start_session(title="far away", start_time=start)
    assert logs.get_log(dt.date(2025, 3, 8)).timeline[0].start == start


@pytest.mark.parametrize("writer", ["write_log", "write_log_raw"])
def test_open_sessions_are_carried_over_midnight(ws, logs, ledger, writer):
    today = ws.today()
    yesterday = today - dt.timedelta(days=1)
    old = Log(
        yesterday,
        ZONE_NAME,
        [
            Session(at(yesterday, 9), title="morning", role="work:dev", trackers=["work:ABC-1"], note="carry me"),
            closed(yesterday, "done", 10, 11),
            Session(at(yesterday, 14), title="afternoon", mode="deep"),
        ],
    )
    if writer == "write_log":
        logs.write_log(old, {})
    else:
        logs.write_log_raw(yesterday, old.to_log_file({}))
    old_ids = [s.id for s in old.timeline]

    today_log = logs.get_log(today)

    ended = logs.get_log(yesterday)
    assert [s.end for s in ended.timeline] == [at(yesterday, 23, 59), at(yesterday, 11), at(yesterday, 23, 59)]
    assert [s.id for s in ended.timeline] == old_ids
    carried = today_log.timeline
    assert [(s.title, s.role, s.mode, s.trackers, s.note) for s in carried] == [
        ("morning", "work:dev", None, ["work:ABC-1"], "carry me"),
        ("afternoon", None, "deep", [], None),
    ]
    assert all(s.start == midnight(today) and s.end is None for s in carried)
    assert not {s.id for s in carried} & set(old_ids)
    assert today_log.timeline == logs.get_log(today).timeline  # what was returned is today's file

    # Sessions of yesterday opened again are ended again, and not continued twice.
    text = (ledger / "logs" / f"{today}.toml").read_text()
    logs.write_log(old, {})
    logs.get_log(today)
    assert (ledger / "logs" / f"{today}.toml").read_text() == text
    assert logs.get_log(yesterday).active_sessions() == []


@pytest.mark.parametrize("listing", [lambda logs: logs.list_logs(), lambda logs: logs.list_logs_recent(2)])
@pytest.mark.parametrize("storage", [None, DiskStorage], ids=["in parallel", "one by one"])
def test_listing_finishes_a_cut_off_carry_over_at_todays_entry(ledger, listing, storage):
    ws = Workspace(storage(ledger)) if storage else Workspace()
    logs = ws.logs
    today = settled_today(ws)
    yesterday = today - dt.timedelta(days=1)
    logs.write_log(Log(yesterday, ZONE_NAME, [Session(at(yesterday, 20), title="evening")]), {})
    cut_off_carry_over(logs, today)

    # Both days as today's carry-over leaves them, in the listing and in the files.
    listed = listing(logs)
    assert [log.date for log in listed] == [yesterday, today]
    assert [(s.title, s.end) for s in listed[0].timeline] == [("evening", at(yesterday, 23, 59))]
    assert [(s.title, s.start, s.end) for s in listed[1].timeline] == [("evening", midnight(today), None)]
    assert [log.timeline for log in listed] == [logs.get_log(yesterday).timeline, logs.get_log(today).timeline]


@pytest.mark.parametrize(
    "start, message",
    [
        (lambda ws: ws.logs.start_session(trackers=["work:NOPE"]), "^Tracker work:NOPE not found in today's plan$"),
        (lambda ws: ws.logs.start_session(start_time=later_today(ws)), "^Cannot start session in the future: "),
    ],
)
def test_a_refused_start_keeps_the_carry_over_but_not_the_session(ws, logs, ledger, start, message):
    # Reading today's log carries yesterday's open session over before the start is
    # judged; the carried-over files stay, the refused session is never written.
    yesterday = ws.today() - dt.timedelta(days=1)
    logs.write_log(Log(yesterday, ZONE_NAME, [Session(at(yesterday, 9), title="still open")]), {})
    with pytest.raises(ValueError, match=message):
        start(ws)
    assert logs.get_log(yesterday).active_sessions() == []
    assert [s.title for s in logs.get_log(ws.today()).timeline] == ["still open"]


def test_an_unreadable_yesterday_fails_the_carry_over_and_writes_nothing(ws, logs, ledger):
    yesterday = ws.today() - dt.timedelta(days=1)
    logs.write_log_raw(yesterday, "[[[ not toml")
    before = files_under(ledger)
    with pytest.raises(ValueError):
        logs.get_log(ws.today())
    assert files_under(ledger) == before


def test_yesterday_without_open_sessions_is_left_alone(ws, logs, ledger):
    today = ws.today()
    yesterday = today - dt.timedelta(days=1)
    logs.write_log(Log(yesterday, ZONE_NAME, [closed(yesterday, "done", 9, 10)]), {})
    before = files_under(ledger)
    assert logs.get_log(today).timeline == []
    assert files_under(ledger) == before


HONOLULU = ZoneInfo("Pacific/Honolulu")


@pytest.mark.parametrize("made", ["start_session", "by_hand"])
def test_a_session_begun_after_yesterdays_end_moves_to_today_whole(ledger, made):
    # The ledger in Kiritimati (UTC+14); the session kept in Honolulu (UTC-10), a day
    # behind, so that its start falls after yesterday's 23:59 in the ledger's zone.
    write_config(ledger, "Pacific/Kiritimati")
    ws = Workspace()
    logs = ws.logs
    today = settled_today(ws)
    yesterday = today - dt.timedelta(days=1)
    if made == "start_session":
        begun = dt.datetime.now(HONOLULU).replace(second=0, microsecond=0)
        logs.start_session(title="abroad", start_time=begun)
    else:
        begun = dt.datetime.combine(yesterday, dt.time(0, 30), HONOLULU)
        logs.write_log_raw(yesterday, f'date = "{yesterday}"\ntimezone = "Pacific/Honolulu"\n\n'
                                      '[[session]]\ntitle = "abroad"\nstart = "00:30"\n')
    assert begun.date() == yesterday and begun > midnight(today, ws.timezone()) - dt.timedelta(minutes=1)
    [original] = logs.get_log(yesterday).timeline

    [continued] = logs.get_log(today).timeline
    assert (continued.title, continued.start, continued.end) == ("abroad", begun, None)
    assert continued.id == original.id
    parts = logs.get_log(yesterday).timeline
    assert all(s.end is not None and s.end >= s.start for s in parts)
    assert sum((s.end - s.start for s in parts), dt.timedelta()) == dt.timedelta()
    # A prefix taken from yesterday's file finds the continuation.
    logs.stop_session(original.id[:8])
    assert logs.get_log(today).active_sessions() == []


class FailingDayStorage(DictStorage):
    """A DictStorage whose writes of one file (`failing`, when set) raise: before writing
    it, or with `after_writing` as a Ctrl-C arriving just as the write returns. It counts
    the writes and removals of each file."""

    failing = None
    after_writing = False

    def __init__(self):
        super().__init__()
        self.writes = collections.Counter()
        self.removals = collections.Counter()

    def write_string(self, path, contents):
        if path == self.failing and not self.after_writing:
            raise OSError(28, "No space left on device")
        super().write_string(path, contents)
        self.writes[path] += 1
        if path == self.failing:
            raise KeyboardInterrupt

    def delete(self, path):
        self.removals[path] += 1
        super().delete(path)


@pytest.mark.parametrize("failing_day, after_writing", [("today", False), ("today", True), ("yesterday", False)])
def test_a_failed_carry_over_is_finished_by_the_next_read_of_today(failing_day, after_writing):
    storage = FailingDayStorage()
    ws = Workspace(storage)
    logs = ws.logs
    today = settled_today(ws)
    yesterday = today - dt.timedelta(days=1)
    logs.write_log(Log(yesterday, ZONE_NAME, [Session(at(yesterday, 20), title="running")]), {})
    before = dict(storage.files)
    day = today if failing_day == "today" else yesterday
    today_path = logs.log_file_path(today)
    storage.failing, storage.after_writing = logs.log_file_path(day), after_writing

    # While yesterday's file can't be written, every read of today says so, and today's
    # file, written once, is neither written again nor removed.
    for _ in range(3 if failing_day == "yesterday" else 1):
        with pytest.raises(ValueError, match=f"^Failed to write log for {day}$"):
            logs.get_log(today)
    if failing_day == "today" and not after_writing:
        assert storage.files == before
    assert storage.writes[today_path] <= 1 and not storage.removals

    storage.failing = None
    [continued] = logs.get_log(today).timeline
    assert (continued.title, continued.start, continued.end) == ("running", midnight(today), None)
    [ended] = logs.get_log(yesterday).timeline
    assert ended.end == at(yesterday, 23, 59)
    assert storage.writes[today_path] == 1 and not storage.removals


def day_file(day, named=None, *, open_session=False):
    """A log file of `day` whose date line names `named` (by default the day itself)."""
    named = named or day
    end = "" if open_session else 'end = "09:00"\n'
    return f'date = "{named}"\ntimezone = "{ZONE_NAME}"\n\n[[session]]\nid = "s-{named}"\nrole = "work:r"\nstart = "08:00"\n{end}'


def names_another_day(day, named):
    return f'^Cannot write log for {day}: its file\'s date line names {named}; correct it to "{day}"$'


@pytest.mark.parametrize("days_off", [1, 2, 800])
def test_the_carry_over_refuses_a_yesterday_naming_another_day(ws, logs, ledger, days_off):
    today = settled_today(ws)
    yesterday = today - dt.timedelta(days=1)
    named = yesterday - dt.timedelta(days=days_off)
    # The day it names has sessions of its own, which the carry-over used to write over.
    logs.write_log_raw(named, day_file(named))
    logs.write_log_raw(yesterday, day_file(yesterday, named, open_session=True))
    before = file_bytes(ledger)
    with pytest.raises(ValueError, match=names_another_day(yesterday, named)):
        logs.get_log(today)
    assert file_bytes(ledger) == before  # today's file is not made either


def test_changes_of_a_day_whose_file_names_another_day_are_refused(ws, logs, ledger):
    # Today's file, copied from yesterday's and not yet edited.
    today = settled_today(ws)
    yesterday = today - dt.timedelta(days=1)
    logs.write_log_raw(yesterday, day_file(yesterday, open_session=True))
    logs.write_log_raw(today, day_file(today, yesterday, open_session=True))
    before = file_bytes(ledger)
    assert logs.get_log(today).date == yesterday  # read as written
    for call in (lambda: logs.start_session(title="new"), lambda: logs.stop_session("s-"),
                 logs.stop_all_active_sessions):
        with pytest.raises(ValueError, match=names_another_day(today, yesterday)):
            call()
    assert file_bytes(ledger) == before


@pytest.mark.parametrize("new_value", ["work:new", "work:r"])
def test_the_replacement_refuses_to_rewrite_a_log_whose_file_names_another_day(logs, ledger, new_value):
    first, copied = dt.date(2024, 2, 1), dt.date(2024, 2, 5)
    logs.write_log_raw(first, day_file(first).replace("work:r", "work:other"))
    logs.write_log_raw(copied, day_file(copied, first))
    before = file_bytes(ledger)
    # Read, it counts under the day its file name gives.
    assert logs.get_field_usage_stats("role")[1] == {"work:other": [first], "work:r": [copied]}
    with pytest.raises(ValueError, match=names_another_day(copied, first)):
        logs.replace_field_in_all_logs("role", "work:r", new_value, {})
    assert logs.replace_field_in_all_logs("role", "absent", "x", {}) == (0, 0)
    assert file_bytes(ledger) == before


def test_field_statistics_and_replacement(logs, ledger, three_days):
    counts, days = logs.get_field_usage_stats("role")
    assert counts == {"work:r0": 2, "work:r1": 1}
    assert {k: sorted(v) for k, v in days.items()} == {"work:r0": [three_days[0], three_days[2]], "work:r1": [three_days[1]]}

    assert logs.replace_field_in_all_logs("role", "work:r0", "work:new", {}) == (2, 2)
    assert logs.get_field_usage_stats("role")[0] == {"work:new": 2, "work:r1": 1}
    assert logs.replace_field_in_all_logs("role", "absent", "x", {}) == (0, 0)

    with pytest.raises(ValueError, match="^Unsupported field: title$"):
        logs.get_field_usage_stats("title")
    with pytest.raises(ValueError, match="^Unsupported field: tracker$"):
        logs.replace_field_in_all_logs("tracker", "a", "b", {})


def test_field_names_are_tested_per_session(logs):
    assert logs.get_field_usage_stats("anything") == ({}, {})
    assert logs.replace_field_in_all_logs("anything", "a", "b", {}) == (0, 0)


class FailingStorage(DictStorage):
    """Every write and delete fails inside the storage object."""

    def write_string(self, path, contents):
        raise PermissionError("read-only ledger")

    def delete(self, path):
        raise PermissionError("read-only ledger")


def test_storage_failures_take_the_family_exception_with_the_outer_message_only():
    storage = FailingStorage()
    storage.files["/ledger/logs/2025-03-07.toml"] = Log(DAY, ZONE_NAME).to_log_file({})
    logs = Workspace(storage).logs
    with pytest.raises(ValueError, match="^Failed to write log for 2025-03-07$"):
        logs.write_log_raw(DAY, "x")
    with pytest.raises(ValueError, match="^Failed to write log for 2025-03-07$"):
        logs.write_log(Log(DAY, ZONE_NAME), {})
    # Every failure of delete_log is a FileNotFoundError, also when the file is there.
    with pytest.raises(FileNotFoundError, match="^Failed to delete log for 2025-03-07$"):
        logs.delete_log(DAY)


def test_a_session_ending_after_midnight_on_a_clock_change_day_settles(logs):
    # London, 30 March 2025: 22:00 BST to 00:34 BST the next morning. Each
    # write_log(get_log(day)) used to move the end by 24 hours.
    day = dt.date(2025, 3, 30)
    logs.write_log_raw(day, 'date = "2025-03-30"\ntimezone = "Europe/London"\n\n[[session]]\nid = "x"\n'
                            'start = "22:00+0100"\nend = "00:34+0100"\n')
    logs.write_log(logs.get_log(day), {})
    first = logs.read_log_raw(day)
    session = logs.get_log(day).timeline[0]
    assert session.end.timestamp() - session.start.timestamp() == (2 * 60 + 34 - 24 * 60) * 60
    # The file as written by hand put the end on the 30th; from the first write on, the
    # text and every instant stay as they are.
    for _ in range(3):
        logs.write_log(logs.get_log(day), {})
        assert logs.read_log_raw(day) == first

    london = ZoneInfo("Europe/London")
    end = dt.datetime(2025, 3, 31, 0, 34, tzinfo=london)
    log = models.Log(day, "Europe/London", [models.Session(start=dt.datetime(2025, 3, 30, 22, 0, tzinfo=london), end=end)])
    logs.write_log(log, {})
    text = logs.read_log_raw(day)
    assert 'end      = "23:34+0000"' in text
    assert logs.get_log(day).timeline[0].end == end
    logs.write_log(logs.get_log(day), {})
    assert logs.read_log_raw(day) == text


def utc(*fields):
    return dt.datetime(*fields, tzinfo=dt.timezone.utc)


@pytest.mark.parametrize(
    "zone, day, start, end, refused",
    [
        ("Etc/UTC", dt.date(2024, 6, 3), utc(2024, 6, 3, 9), utc(2024, 6, 5, 8), "2024-06-05 08:00:00 in Etc/UTC"),
        # 20:00 to 20:38 the next evening, New York time
        ("America/New_York", dt.date(2024, 6, 3), utc(2024, 6, 4, 0), utc(2024, 6, 5, 0, 38),
         "2024-06-04 20:38:00 in America/New_York"),
        ("Europe/Berlin", dt.date(2024, 6, 3), utc(2024, 6, 3, 7), utc(2024, 6, 10, 7), "2024-06-10 09:00:00 in Europe/Berlin"),
        # a start two days early, held in another zone than the log's
        ("Europe/Berlin", dt.date(2024, 6, 3), utc(2024, 6, 1, 10).astimezone(ZoneInfo("Asia/Tokyo")), None,
         "2024-06-01 19:00:00 in Asia/Tokyo"),
        ("Australia/Sydney", dt.date(2024, 6, 3), utc(2024, 6, 1, 13, 59), utc(2024, 6, 3, 1), "2024-06-01 23:59:00 in Australia/Sydney"),
    ],
)
def test_a_time_no_log_file_can_hold_is_refused_and_nothing_is_written(logs, ledger, zone, day, start, end, refused):
    tz = ZoneInfo(zone)
    logs.write_log(Log(day, zone, [Session(dt.datetime(day.year, day.month, day.day, 12, tzinfo=tz), title="kept")]), {})
    before = files_under(ledger), logs.read_log_raw(day)
    if start.tzinfo is dt.timezone.utc:
        start = start.astimezone(tz)
    session = Session(start, title="far", end=None if end is None else end.astimezone(tz))
    message = f"Cannot write log for {day}: session {session.id} has time {refused} that a log file cannot hold"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        logs.write_log(Log(day, zone, [session]), {})
    assert (files_under(ledger), logs.read_log_raw(day)) == before


@pytest.mark.parametrize(
    "zone, day, start, end",
    [
        ("America/New_York", dt.date(2024, 6, 3), utc(2024, 6, 4, 0), utc(2024, 6, 4, 4, 34)),  # 20:00 to 00:34
        ("Europe/Berlin", dt.date(2024, 6, 3), utc(2024, 6, 3, 21), utc(2024, 6, 3, 22, 34)),  # 23:00 to 00:34
        ("Etc/UTC", dt.date(2024, 6, 3), utc(2024, 6, 2, 0, 1), utc(2024, 6, 4, 23, 58)),  # the first and last minute held
    ],
)
def test_a_session_within_reach_of_the_logs_date_reads_back_as_itself(logs, zone, day, start, end):
    tz = ZoneInfo(zone)
    session = Session(start.astimezone(tz), title="late", end=end.astimezone(tz))
    logs.write_log(Log(day, zone, [session]), {})
    back = logs.get_log(day).timeline[0]
    assert (back.start, back.end) == (start, end)
    text = logs.read_log_raw(day)
    logs.write_log(logs.get_log(day), {})
    assert logs.read_log_raw(day) == text


def year_of_logs(ledger, first=dt.date(2025, 1, 1), days=365):
    """A year of daily log files of three sessions each, written as text."""
    dates = [first + dt.timedelta(days=i) for i in range(days)]
    for day in dates:
        log = Log(day, ZONE_NAME, [closed(day, f"task {h}", 9 + 2 * h, 10 + 2 * h, role="work:dev") for h in range(3)])
        (ledger / "logs" / f"{day}.toml").write_text(log.to_log_file({}))
    return dates


BROKEN = {
    "not toml": (b"[[[ not toml", "Failed to parse log file for {}"),
    "bad time": (b'date = "2025-01-01"\ntimezone = "UTC"\n[[session]]\nstart = "24:00"\n', "Failed to parse log file for {}"),
    "not utf-8": (b'date = "2025-01-01" # \xc3\x28\ntimezone = "UTC"\n', "Failed to read log file for {}"),
}


@pytest.mark.parametrize("earlier, later", [("not toml", "bad time"), ("not utf-8", "not toml"), ("bad time", "not utf-8")])
def test_a_year_with_two_broken_days_names_the_earlier_one(ledger, earlier, later):
    dates = year_of_logs(ledger)
    first_broken, second_broken = dates[100], dates[250]
    (ledger / "logs" / f"{second_broken}.toml").write_bytes(BROKEN[later][0])
    (ledger / "logs" / f"{first_broken}.toml").write_bytes(BROKEN[earlier][0])
    message = BROKEN[earlier][1].format(first_broken)
    # The file-system storage reads the days in parallel; a storage object written in
    # Python is read one file at a time. Both name the same day.
    for ws in (Workspace(), Workspace(DiskStorage(ledger))):
        for call in (ws.logs.list_logs, lambda: ws.logs.list_logs_recent(300)):
            with pytest.raises(ValueError) as failure:
                call()
            assert str(failure.value) == message


def test_a_listing_whose_entry_for_today_fails_names_an_earlier_failing_day(ledger):
    today = settled_today(Workspace())
    days = [today - dt.timedelta(days=n) for n in (3, 2, 1, 0)]
    for day in days:
        (ledger / "logs" / f"{day}.toml").write_text(Log(day, ZONE_NAME, [closed(day, "work", 9, 10)]).to_log_file({}))
    # Today's entry is read first, yet its failure is the listing's only while no earlier
    # day fails.
    for broken, how in ((today, "not toml"), (days[1], "bad time")):
        (ledger / "logs" / f"{broken}.toml").write_bytes(BROKEN[how][0])
        for ws in (Workspace(), Workspace(DiskStorage(ledger))):
            for call in (ws.logs.list_logs, lambda: ws.logs.list_logs_recent(4)):
                with pytest.raises(ValueError, match=f"^Failed to parse log file for {broken}$"):
                    call()


def test_a_year_reads_the_same_in_parallel_as_one_by_one(ledger):
    dates = year_of_logs(ledger)
    in_parallel = Workspace().logs.list_logs()
    storage = DiskStorage(ledger)
    one_by_one = Workspace(storage).logs.list_logs()
    # A storage object written in Python is only ever called on the calling thread.
    assert storage.threads == {threading.get_ident()}
    assert [log.date for log in in_parallel] == dates
    assert [log.to_log_file({}) for log in in_parallel] == [log.to_log_file({}) for log in one_by_one]
    assert sum((log.total_recorded_time() for log in in_parallel), dt.timedelta()) == dt.timedelta(hours=3 * 365)


def test_the_reading_pool_starts_at_the_first_parallel_read_not_at_import(ledger):
    year_of_logs(ledger, days=40)
    out = run_isolated(
        """
        import os, lumo_core
        threads = lambda: len(os.listdir("/proc/self/task"))
        print(threads())
        lumo_core.Workspace().logs.list_logs()
        print(threads(), len(os.sched_getaffinity(0)))
        """
    )
    at_import, after, cores = (int(n) for n in out.split())
    assert at_import == 1
    # The pool has one thread less than the cores it may use (the caller works along), at most 7.
    assert after == 1 + min(cores, 8) - 1
