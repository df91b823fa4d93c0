import datetime as dt
import hashlib
import inspect

import pytest

from conftest import LONDON, NEW_YORK, UTC, at
from test_session import expected_id

DAY = dt.date(2025, 3, 7)


def closed(models, start, end, **kw):
    return models.Session(start, end=end, **kw)


def test_empty_log(models):
    log = models.Log(DAY, "Europe/London")
    assert log.timeline == [] and log.active_sessions() == []
    assert log.is_closed() is True and log.has_concurrent_sessions() is False
    assert log.total_recorded_time() == dt.timedelta(0)
    assert log.summary(at(LONDON, 2025, 3, 7, 12, 0)) == {
        "total_minutes": 0, "by_title": {}, "by_tracker": {}, "by_tracker_source": {},
        "mean_reflection_score": None, "has_concurrent_sessions": False,
    }
    assert str(log) == repr(log) == "Log(date=2025-03-07, timezone=Europe/London, timeline=[0 sessions])"


def test_properties(models):
    s = models.Session(at(LONDON, 2025, 3, 7, 9, 0))
    log = models.Log(date=DAY, timezone=LONDON, timeline=(s,))
    assert log.date == DAY and log.timezone == LONDON
    assert log.timeline == [s] and log.timeline[0] is not s and log.timeline is not log.timeline
    assert repr(log).endswith("timeline=[1 sessions])")


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((dt.datetime(2025, 3, 7, 9, 0), "UTC"), ValueError, "^trailing input$"),
        ((DAY, "europe/london"), ValueError, "^Invalid timezone: 'europe/london' is not a valid timezone$"),
        ((DAY, "UTC+01:00"), ValueError, "^Invalid timezone: "),
        ((DAY, "UTC\x00junk"), ValueError, "^Invalid timezone: 'UTC"),
        (("2025-03-07", "UTC"), TypeError, "^argument 'date': "),
        ((DAY, "UTC", "session"), TypeError, "^argument 'timeline': "),
        ((DAY, "UTC", None), TypeError, "^argument 'timeline': "),
        ((DAY, "UTC", [1]), TypeError, "^argument 'timeline': "),
        # the timeline is checked before the date is read
        ((dt.datetime(2025, 3, 7), "UTC", [1]), TypeError, "^argument 'timeline': "),
    ],
)
def test_constructor_refusals(models, args, exc, message):
    with pytest.raises(exc, match=message):
        models.Log(*args)


def test_from_dict(models):
    log = models.Log.from_dict(
        {
            "date": "2025-03-07",
            "timezone": "Europe/London",
            "version": "ignored",
            "timeline": [{"start": "09:00", "end": None, "title": "a"}, {"start": "10:00", "end": "11:00", "id": "x"}],
        }
    )
    assert type(log) is models.Log
    first, second = log.timeline
    assert first.end is None and first.title == "a" and first.id == expected_id(at(LONDON, 2025, 3, 7, 9, 0), "a")
    assert second.id == "x" and second.end == at(LONDON, 2025, 3, 7, 11, 0)


@pytest.mark.parametrize("timeline", [(), None, {"start": "09:00"}, "x"])
def test_from_dict_timeline_other_than_list_is_empty(models, timeline):
    assert models.Log.from_dict({"date": "2025-03-07", "timezone": "UTC", "timeline": timeline}).timeline == []
    assert models.Log.from_dict({"date": "2025-03-07", "timezone": "UTC"}).timeline == []


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ({"timezone": "Nowhere"}, ValueError, "^Missing 'date' field$"),
        ({"date": "2025-03-07"}, ValueError, "^Missing 'timezone' field$"),
        ({"date": 20250307, "timezone": "UTC"}, TypeError, "^'int' object cannot be converted to 'PyString'$"),
        ({"date": "2025-03-07", "timezone": LONDON}, TypeError, "^'ZoneInfo' object cannot be converted to 'PyString'$"),
        ({"date": "2025-3-7x", "timezone": "UTC"}, ValueError, "^trailing input$"),
        ({"date": "2025-03-07", "timezone": "Mars"}, ValueError, "^Invalid timezone: 'Mars' is not a valid timezone$"),
        ({"date": "2025-03-07", "timezone": "UTC", "timeline": [("start", "09:00")]}, TypeError,
         "^'tuple' object cannot be converted to 'PyDict'$"),
        ({"date": "2025-03-07", "timezone": "UTC", "timeline": [{"end": "09:00"}]}, ValueError,
         "^Missing 'start' field in session dict$"),
    ],
)
def test_from_dict_refusals(models, data, exc, message):
    with pytest.raises(exc, match=message):
        models.Log.from_dict(data)


def test_from_dict_argument_type(models):
    with pytest.raises(TypeError, match="^argument 'data': "):
        models.Log.from_dict([("date", "2025-03-07")])


def test_start_session_appends_last(models):
    late = models.Session(at(LONDON, 2025, 3, 7, 15, 0))
    early = models.Session(at(LONDON, 2025, 3, 6, 8, 0))
    log = models.Log(DAY, "Europe/London", [late])
    grown = log.start_session(early)
    assert grown.timeline == [late, early] and log.timeline == [late]
    with pytest.raises(TypeError, match="^argument 'session': "):
        log.start_session({"start": "09:00"})


def test_stop_session(models):
    done = closed(models, at(LONDON, 2025, 3, 7, 8, 0), at(LONDON, 2025, 3, 7, 9, 0), title="done")
    first = models.Session(at(LONDON, 2025, 3, 7, 9, 0), title="first")
    second = models.Session(at(LONDON, 2025, 3, 7, 10, 0), title="second")
    log = models.Log(DAY, "Europe/London", [done, first, second])
    stop = at(LONDON, 2025, 3, 7, 7, 0)  # before every start: accepted

    stopped = log.stop_session("", stop)
    assert [s.end for s in stopped.timeline] == [done.end, stop, None]

    stopped = log.stop_session(second.id[:6], stop)
    assert [s.end for s in stopped.timeline] == [done.end, None, stop]

    with pytest.raises(ValueError, match=f"^Session not found: {done.id[:8]}$"):
        log.stop_session(done.id[:8], stop)
    with pytest.raises(TypeError, match="^argument 'id_prefix': "):
        log.stop_session(None, stop)
    with pytest.raises(TypeError, match="^argument 'stop_time': "):
        log.stop_session("", "10:00")
    with pytest.raises(ValueError, match="^Expected timezone-aware datetime$"):
        log.stop_session("", dt.datetime(2025, 3, 7, 10, 0))


def test_stop_all_active_sessions(models):
    a = models.Session(at(LONDON, 2025, 3, 7, 9, 0))
    b = closed(models, at(LONDON, 2025, 3, 7, 10, 0), at(LONDON, 2025, 3, 7, 11, 0))
    c = models.Session(at(LONDON, 2025, 3, 7, 12, 0))
    stop = at(UTC, 2025, 3, 7, 13, 0)
    log = models.Log(DAY, "Europe/London", [a, b, c]).stop_all_active_sessions(stop)
    assert [s.end for s in log.timeline] == [stop, b.end, stop] and log.is_closed()
    with pytest.raises(ValueError, match=r"^No active session to stop\.$"):
        log.stop_all_active_sessions(stop)


def test_concurrency(models):
    nine, ten, eleven = (at(LONDON, 2025, 3, 7, h, 0) for h in (9, 10, 11))
    touching = models.Log(DAY, "UTC", [closed(models, nine, ten), closed(models, ten, eleven)])
    assert touching.has_concurrent_sessions() is False
    open_pair = models.Log(DAY, "UTC", [models.Session(nine), models.Session(eleven)])
    assert open_pair.has_concurrent_sessions() is True and open_pair.is_closed() is False
    assert len(open_pair.active_sessions()) == 2


def test_summary(models):
    nine = at(LONDON, 2025, 3, 7, 9, 0)
    log = models.Log(
        DAY,
        "Europe/London",
        [
            closed(models, nine, nine + dt.timedelta(seconds=59), title="short"),
            closed(models, nine, nine + dt.timedelta(minutes=30), title="w", trackers=["work:a", "work:b"])
            .with_reflection(5, None),
            closed(models, nine, nine + dt.timedelta(minutes=60), trackers=["ops"]).with_reflection(2, None),
        ],
    )
    summary = log.summary(at(LONDON, 2025, 3, 7, 18, 0))
    assert list(summary) == [
        "total_minutes", "by_title", "by_tracker", "by_tracker_source", "mean_reflection_score",
        "has_concurrent_sessions",
    ]
    assert summary["total_minutes"] == 90
    assert summary["by_title"] == {"short": 0, "w": 30, "": 60}
    assert summary["by_tracker"] == {"work:a": 30, "work:b": 30, "ops": 60}
    assert summary["by_tracker_source"] == {"work": 60, "ops": 60}
    assert summary["mean_reflection_score"] == pytest.approx(3.0)
    assert summary["has_concurrent_sessions"] is True
    with pytest.raises(TypeError, match="^argument 'now': "):
        log.summary(DAY)


def test_summary_and_total_of_an_open_session_on_a_past_day(models):
    log = models.Log(dt.date(2020, 1, 6), "America/New_York", [models.Session(at(NEW_YORK, 2020, 1, 6, 9, 0))])
    assert log.summary(at(UTC, 2025, 1, 1, 0, 0))["total_minutes"] == 899
    assert log.total_recorded_time() == dt.timedelta(hours=14, minutes=59, seconds=59)


def test_total_recorded_time_sums_closed_sessions(models):
    nine = at(LONDON, 2025, 3, 7, 9, 0)
    log = models.Log(
        DAY, "Europe/London",
        [closed(models, nine, nine + dt.timedelta(minutes=90, microseconds=7)),
         closed(models, nine, nine - dt.timedelta(minutes=30))],
    )
    assert log.total_recorded_time() == dt.timedelta(hours=1, microseconds=7)


def test_hashes(models):
    log = models.Log(DAY, "UTC", [closed(models, at(UTC, 2025, 3, 7, 9, 0), at(UTC, 2025, 3, 7, 10, 0), trackers=["p:1"])])
    text = log.to_log_file({"p:1": "Project"})
    assert models.Log.calculate_hash(text) == hashlib.sha256(text.encode()).hexdigest()
    assert log.hash({"p:1": "Project"}) == models.Log.calculate_hash(text)
    assert log.hash({}) != log.hash({"p:1": "Project"})  # the comment is part of the text
    with pytest.raises(ValueError, match="^Invalid trackers dict: unexpected type: 'int' object cannot be converted"):
        log.hash({"p:1": 5})
    with pytest.raises(ValueError, match="^Invalid trackers dict: "):
        log.to_log_file({1: "x"})
    with pytest.raises(TypeError, match="^argument 'trackers': "):
        log.to_log_file([("p:1", "Project")])
    with pytest.raises(TypeError, match="^argument 'toml_content': "):
        models.Log.calculate_hash(b"x")


def test_docstrings(models):
    assert models.Log.__text_signature__ == "(date, timezone, timeline=...)"
    assert models.Log.summary.__doc__.startswith("summary(self, now)\n\nCalculate summary statistics for this log")
    assert models.Log.stop_session.__doc__.startswith("stop_session(self, id_prefix, stop_time)")
    assert isinstance(inspect.getattr_static(models.Log, "from_dict"), classmethod)
    assert models.Log.from_dict.__doc__ == "from_dict(cls, data)"


def test_logs_compare_by_identity(models):
    a = models.Log(DAY, "UTC")
    b = models.Log(DAY, "UTC")
    assert a != b and a == a
    assert len({a, b}) == 2


def test_log_file_text_from_python_sessions(models):
    """Sessions built in Python reach the file writer with their instants, zones and fields."""
    day = dt.date(2025, 3, 30)  # clocks go forward in London: times carry offsets
    write = models.Session(
        at(LONDON, 2025, 3, 30, 9, 30), title='Write "docs"', role="dev", trackers=["p:1"],
        end=at(LONDON, 2025, 3, 30, 11, 0), note="n",
    ).with_reflection(4, "ok")
    early = models.Session(at(LONDON, 2025, 3, 30, 0, 15), trackers=["p:1", "ops"])
    log = models.Log(day, LONDON, [write, early])
    write_id = expected_id(at(LONDON, 2025, 3, 30, 9, 30), 'Write "docs"', "dev")
    expected = "\n".join(
        [
            "# This is a Lumo-format log file - see https://lumo-ledger.org/log-format for details.",
            "# It has been generated but can be edited manually.",
            "# Changes to rows starting with '#' will not be saved.",
            'version          = "1.2"',
            'date             = "2025-03-30" # Sunday',
            'timezone         = "Europe/London"',
            '# date_format = "HH:mmZ"',
            "",
            "[[session]]",
            f'id               = "{expected_id(at(LONDON, 2025, 3, 30, 0, 15))}"',
            "trackers         = [",
            '   "p:1", # Project one',
            '   "ops",',
            "]",
            'start            = "00:15+0000"',
            "",
            "[[session]]",
            f'id               = "{write_id}"',
            'title            = "Write \\"docs\\""',
            'role             = "dev"',
            'trackers         = "p:1" # Project one',
            'start            = "09:30+0100"',
            'end              = "11:00+0100"',
            '# duration = "1 hour and 30 minutes"',
            'note             = "n"',
            "reflection_score = 4",
            'reflection       = "ok"',
        ]
    )
    assert log.to_log_file({"p:1": "Project one"}) == expected

    # The same day described as dictionaries gives the same text.
    from_dict = models.Log.from_dict(
        {
            "date": "2025-03-30",
            "timezone": "Europe/London",
            "timeline": [
                {"title": 'Write "docs"', "role": "dev", "trackers": "p:1", "start": "09:30", "end": "11:00",
                 "note": "n", "reflection_score": 4, "reflection": "ok"},
                {"trackers": ["p:1", "ops"], "start": "00:15"},
            ],
        }
    )
    assert from_dict.to_log_file({"p:1": "Project one"}) == expected
