import datetime as dt
import hashlib
import inspect

import pytest

from conftest import LONDON, NEW_YORK, UTC, at

START = at(LONDON, 2025, 3, 7, 9, 0)
END = at(LONDON, 2025, 3, 7, 10, 30)


def expected_id(start, title=None, role=None, impact=None, mode=None, subject=None):
    parts = [str(int(start.timestamp()))] + [t or "" for t in (title, role, impact, mode, subject)]
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()


def full_session(models):
    return models.Session(
        START, title="Write", role="dev", impact="high", mode="deep", subject="lumo",
        trackers=["p:1", "p:2"], end=END, note="n",
    ).with_reflection(4, "good")


def test_start_alone(models):
    s = models.Session(START)
    assert s.id == expected_id(START)
    assert s.end is None and s.trackers == [] and s.reflection_score is None and s.reflection is None
    assert all(getattr(s, f) is None for f in ("title", "role", "impact", "mode", "subject", "note"))
    assert list(s.as_dict()) == ["start"]
    assert str(s) == repr(s) == "Session(title=None, role=None, start=2025-03-07T09:00:00GMT, end=None, note=None)"


def test_every_argument_by_keyword_and_position(models):
    by_kw = models.Session(
        start=START, title="t", role="r", impact="i", mode="m", subject="s", trackers=("b", "a"), end=END, note="n"
    )
    by_pos = models.Session(START, "t", "r", "i", "m", "s", ["b", "a"], END, "n")
    assert by_kw == by_pos
    assert by_kw.trackers == ["b", "a"]
    assert by_kw.id == expected_id(START, "t", "r", "i", "m", "s")
    assert (by_kw.title, by_kw.role, by_kw.impact, by_kw.mode, by_kw.subject, by_kw.note) == ("t", "r", "i", "m", "s", "n")
    assert by_kw.start == START and by_kw.end == END


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"start": "2025-03-07T09:00"}, "start"),
        ({"start": None}, "start"),
        ({"start": dt.date(2025, 3, 7)}, "start"),
        ({"start": START, "title": 5}, "title"),
        ({"start": START, "role": b"dev"}, "role"),
        ({"start": START, "impact": 1.0}, "impact"),
        ({"start": START, "mode": ["x"]}, "mode"),
        ({"start": START, "subject": 3}, "subject"),
        ({"start": START, "trackers": "p:1"}, "trackers"),
        ({"start": START, "trackers": None}, "trackers"),
        ({"start": START, "trackers": {"p:1"}}, "trackers"),
        ({"start": START, "trackers": ["p:1", 2]}, "trackers"),
        ({"start": START, "end": "10:00"}, "end"),
        ({"start": START, "note": 0}, "note"),
        # the first wrong argument in signature order is the one reported
        ({"start": START, "title": 1, "note": 2}, "title"),
    ],
)
def test_wrong_argument_types(models, kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        models.Session(**kwargs)


def test_types_are_checked_before_instants_are_converted(models):
    with pytest.raises(TypeError, match="^argument 'note'"):
        models.Session(dt.datetime(2025, 3, 7, 9, 0), note=1)


def test_str_trackers_reason_names_the_list(models):
    with pytest.raises(TypeError, match="list"):
        models.Session(START, trackers="p:1")


def test_properties_are_new_objects(models):
    s = models.Session(START, trackers=["a"])
    first = s.trackers
    first.append("b")
    assert s.trackers == ["a"] and s.trackers is not s.trackers


def test_dictionary_forms(models):
    s = full_session(models)
    keys = ["title", "role", "impact", "mode", "subject", "trackers", "start", "end", "note", "reflection_score", "reflection"]
    as_dict = s.as_dict()
    state = s.__getstate__()
    assert list(as_dict) == keys and list(state) == keys
    assert as_dict["start"] == START and as_dict["end"] == END and as_dict["start"].tzinfo == LONDON
    assert state["start"] == "2025-03-07T09:00:00+00:00" and state["end"] == "2025-03-07T10:30:00+00:00"
    assert as_dict["trackers"] == ["p:1", "p:2"] and as_dict["reflection_score"] == 4


@pytest.mark.parametrize(
    "start, text",
    [
        (at(LONDON, 2025, 7, 1, 10, 0, 0, 250000), "2025-07-01T10:00:00.250+01:00"),
        (at(NEW_YORK, 2025, 1, 2, 8, 5, 0, 123456), "2025-01-02T08:05:00.123456-05:00"),
        (at(UTC, 2025, 1, 2, 8, 5, 7), "2025-01-02T08:05:07+00:00"),
    ],
)
def test_getstate_instants_are_rfc3339(models, start, text):
    assert models.Session(start).__getstate__()["start"] == text


def test_empty_texts_are_present_and_empty_trackers_absent(models):
    s = models.Session(START, title="", trackers=[])
    assert s.as_dict() == {"title": "", "start": START}
    assert "id" not in full_session(models).as_dict() and "id" not in full_session(models).__getstate__()


def test_dictionary_forms_do_not_feed_from_dict_with_tz(models):
    s = models.Session(START)
    with pytest.raises(ValueError, match="^Unsupported type for key 'start'$"):
        models.Session.from_dict_with_tz(s.as_dict(), dt.date(2025, 3, 7), "Europe/London")
    s = models.Session(at(NEW_YORK, 2025, 3, 7, 9, 0))
    with pytest.raises(ValueError, match="^Fixed-offset time strings like '2025-03-07T09:00:00-05:00' are not allowed"):
        models.Session.from_dict_with_tz(s.__getstate__(), dt.date(2025, 3, 7), "America/New_York")


DAY = dt.date(2025, 3, 7)


def test_from_dict_with_tz_without_id_computes_it(models):
    s = models.Session.from_dict_with_tz(
        {"title": "Write", "start": "09:00", "end": "10:30", "trackers": "p:1", "reflection_score": True},
        DAY, "Europe/London",
    )
    assert s == models.Session(START, title="Write", trackers=["p:1"], end=END).with_reflection(1, None)
    assert s.id == expected_id(START, "Write")
    assert type(s) is models.Session


def test_from_dict_with_tz_keeps_a_given_id(models):
    s = models.Session.from_dict_with_tz({"id": "abc", "start": "09:00"}, DAY, LONDON)
    assert s.id == "abc"
    assert s != models.Session(START)  # ids differ


def test_from_dict_with_tz_field_fallbacks(models):
    d = {"alias": "A", "objective": "O", "action": "X", "start": "09:00"}
    s = models.Session.from_dict_with_tz(d, DAY, "UTC")
    assert (s.title, s.impact, s.mode) == ("A", "O", "X")
    s = models.Session.from_dict_with_tz({"title": 5, "alias": "A", "start": "09:00"}, DAY, "UTC")
    assert s.title is None


@pytest.mark.parametrize(
    "data, date, tz, exc, message",
    [
        ([("start", "09:00")], DAY, "UTC", TypeError, "^'list' object cannot be converted to 'PyDict'$"),
        ({1: "x", "start": "09:00"}, DAY, "UTC", TypeError, "^'int' object cannot be converted to 'PyString'$"),
        ({"trackers": ["a", 1], "start": "09:00"}, DAY, "UTC", TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"reflection_score": 2**31, "start": "09:00"}, DAY, "UTC", OverflowError, "32-bit"),
        ({"start": "09:00", "end": None}, DAY, "UTC", ValueError, "^Unsupported type for key 'end'$"),
        ({"start": "09:00", "note": 1.5}, DAY, "UTC", ValueError, "^Unsupported type for key 'note'$"),
        ({"start": "09:00"}, dt.datetime(2025, 3, 7), "UTC", ValueError, "^trailing input$"),
        ({"start": "09:00"}, DAY, "Mars/Olympus", ValueError, "^'Mars/Olympus' is not a valid timezone$"),
        ({"start": "09:00"}, DAY, "europe/london", ValueError, "^'europe/london' is not a valid timezone$"),
        # the whole name is looked up, not the part before a NUL
        ({"start": "09:00"}, DAY, "UTC\x00junk", ValueError, "^'UTC"),
        ({"title": "x"}, DAY, "UTC", ValueError, "^Missing 'start' field in session dict$"),
        ({"start": "9am"}, DAY, "UTC", ValueError, "^Invalid time format: 9am$"),
        ({"start": "01:30"}, dt.date(2025, 10, 26), "Europe/London", ValueError,
         "^Ambiguous or nonexistent time for 2025-10-26 01:30:00 in Europe/London$"),
        ({"start": "02:30"}, dt.date(2025, 3, 9), "America/New_York", ValueError,
         "^Ambiguous or nonexistent time for 2025-03-09 02:30:00 in America/New_York$"),
    ],
)
def test_from_dict_with_tz_refusals(models, data, date, tz, exc, message):
    with pytest.raises(exc, match=message):
        models.Session.from_dict_with_tz(data, date, tz)


def test_with_end_and_duration(models):
    s = models.Session(START, title="t")
    closed = s.with_end(END)
    assert closed.id == s.id and closed.end == END and s.end is None
    assert closed.duration == dt.timedelta(hours=1, minutes=30)
    assert s.with_end(START).duration == dt.timedelta(0)
    backwards = s.with_end(at(LONDON, 2025, 3, 7, 8, 0))
    with pytest.raises(ValueError, match="^Cannot compute duration: end time is before start time$"):
        backwards.duration
    with pytest.raises(ValueError, match="^Cannot compute duration: session has no end time$"):
        s.duration
    with pytest.raises(TypeError, match="^argument 'end'"):
        s.with_end(None)


def test_duration_across_a_clock_change(models):
    s = models.Session(at(LONDON, 2025, 3, 30, 0, 30), end=at(LONDON, 2025, 3, 30, 3, 30))
    assert s.duration == dt.timedelta(hours=2)


def test_with_reflection(models):
    s = full_session(models)
    assert (s.reflection_score, s.reflection) == (4, "good")
    cleared = s.with_reflection(None, None)
    assert cleared.reflection_score is None and cleared.reflection is None
    partly = s.with_reflection(3, None)
    assert (partly.reflection_score, partly.reflection) == (3, None)
    assert partly.id == s.id and partly.title == s.title
    with pytest.raises(OverflowError):
        s.with_reflection(2**31, None)
    with pytest.raises(TypeError, match="^argument 'score'"):
        s.with_reflection("3", None)
    with pytest.raises(TypeError, match="^argument 'reflection'"):
        s.with_reflection(3, 4)
    with pytest.raises(TypeError):
        s.with_reflection(3)


def test_elapsed(models):
    s = models.Session(START)
    assert s.elapsed(START) == dt.timedelta(0)
    assert s.elapsed(at(LONDON, 2025, 3, 7, 8, 59)) == -dt.timedelta(minutes=1)
    assert s.elapsed(at(UTC, 2025, 3, 7, 10, 0, 0, 5)) == dt.timedelta(hours=1, microseconds=5)
    with pytest.raises(TypeError, match="^argument 'now'"):
        s.elapsed(None)
    with pytest.raises(TypeError, match="^argument 'now'"):
        s.with_end(END).elapsed("now")  # the type is checked before the state
    with pytest.raises(ValueError, match="^elapsed\\(\\) called on closed session - use duration property instead$"):
        s.with_end(END).elapsed(dt.datetime(2025, 1, 1))  # refused before the naive instant is read


def test_equality_compares_instants_not_zones(models):
    a = models.Session(at(UTC, 2025, 3, 7, 9, 0), trackers=["a", "b"])
    b = models.Session(at(NEW_YORK, 2025, 3, 7, 4, 0), trackers=["a", "b"])
    assert a == b and not (a != b)
    assert a != models.Session(at(UTC, 2025, 3, 7, 9, 0), trackers=["b", "a"])
    assert (a == 1) is False and (a != "x") is True
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b


def test_repr_quotes_and_escapes(models):
    s = models.Session(
        at(LONDON, 2025, 7, 1, 10, 0, 0, 250000),
        title='say "hi"\n\\ it\'s',
        role="e\u0301\t\x01",
        end=at(LONDON, 2025, 7, 1, 11, 0),
        note="",
    )
    assert repr(s) == (
        'Session(title=Some("say \\"hi\\"\\n\\\\ it\'s"), role=Some("e\\u{301}\\t\\u{1}"), '
        "start=2025-07-01T10:00:00.250BST, end=Some(2025-07-01T11:00:00BST), note=Some(\"\"))"
    )
    assert "EST" in repr(models.Session(at(NEW_YORK, 2025, 1, 2, 8, 0)))


def test_docstrings(models):
    S = models.Session
    assert S.__doc__ == "The Python-visible Session class"
    assert S.__text_signature__ == (
        "(start, title=None, role=None, impact=None, mode=None, subject=None, trackers=..., end=None, note=None)"
    )
    assert S.elapsed.__doc__.startswith("elapsed(self, now)\n\nGet elapsed time for an open session")
    assert S.with_end.__doc__.startswith("with_end(self, end)")
    assert isinstance(inspect.getattr_static(S, "from_dict_with_tz"), classmethod)
    assert S.from_dict_with_tz.__doc__ == "from_dict_with_tz(cls, dict, date, tz)"
    assert S.id.__doc__ == ""


def test_no_attribute_can_be_set(models):
    s = models.Session(START)
    with pytest.raises(AttributeError):
        s.title = "x"
    with pytest.raises(AttributeError):
        s.other = 1
