"""Dates, instants and zones crossing into and out of the extension.

The conversions are reached through the record classes that use them: `Log` for dates,
`Session.from_dict_with_tz` for any object with isoformat(), `Session` and `Toy` for
instants.
"""

import datetime as dt
from zoneinfo import ZoneInfo

import pytest

from conftest import LONDON, NEW_YORK, UTC, at

BERLIN = ZoneInfo("Europe/Berlin")


def session_at(models, start):
    return models.Session(start)


def test_date_round_trip(models):
    log = models.Log(dt.date(2025, 3, 7), "UTC")
    assert log.date == dt.date(2025, 3, 7) and type(log.date) is dt.date


def test_datetime_is_refused_as_a_date(models):
    with pytest.raises(ValueError, match="^trailing input$"):
        models.Log(dt.datetime(2025, 3, 7, 9, 0), "UTC")


class IsoDate:
    def __init__(self, text):
        self.text = text

    def isoformat(self):
        return self.text


@pytest.mark.parametrize(
    "date, exc, message",
    [
        (IsoDate("2025-02-30"), ValueError, "^input is out of range$"),
        (IsoDate("2025/03/07"), ValueError, "^input contains invalid characters$"),
        (IsoDate("2025-03"), ValueError, "^premature end of input$"),
        (IsoDate("2025-03-07\x00 and more"), ValueError, "^trailing input$"),
        (IsoDate("2025-03-07\ud800"), UnicodeEncodeError, "surrogates"),
        (IsoDate(20250307), TypeError, "isoformat"),
        (object(), AttributeError, "isoformat"),
    ],
)
def test_date_read_through_isoformat(models, date, exc, message):
    with pytest.raises(exc, match=message):
        models.Session.from_dict_with_tz({"start": "09:00"}, date, "UTC")


def test_object_with_isoformat_is_accepted_as_date(models):
    s = models.Session.from_dict_with_tz({"start": "09:00"}, IsoDate("2025-03-07"), "UTC")
    assert s.start == at(UTC, 2025, 3, 7, 9, 0)


def test_naive_datetime_is_refused(models):
    with pytest.raises(ValueError, match="^Expected timezone-aware datetime$"):
        models.Session(dt.datetime(2025, 3, 7, 9, 0))


def test_wall_clock_is_read_in_the_named_zone_and_handed_back_in_it(models):
    s = models.Session(at(BERLIN, 2025, 3, 7, 9, 0))
    assert s.start == at(UTC, 2025, 3, 7, 8, 0)
    assert s.start.tzinfo == BERLIN and s.start.hour == 9
    assert isinstance(s.start.tzinfo, ZoneInfo)


@pytest.mark.parametrize("fold", [0, 1])
@pytest.mark.parametrize(
    "zone, fields",
    [
        (BERLIN, (2025, 3, 30, 2, 30)),  # skipped
        (BERLIN, (2025, 10, 26, 2, 30)),  # repeated
        (LONDON, (2025, 10, 26, 1, 30)),
        (NEW_YORK, (2025, 3, 9, 2, 30)),
        (NEW_YORK, (2025, 11, 2, 1, 30)),
    ],
)
def test_skipped_and_repeated_readings_are_refused(models, zone, fields, fold):
    with pytest.raises(ValueError, match="^Ambiguous or invalid datetime$"):
        models.Session(dt.datetime(*fields, tzinfo=zone, fold=fold))


class NamedZone(dt.tzinfo):
    """A tzinfo of another zone library: it names its zone in `zone`."""

    def __init__(self, zone):
        self.zone = zone

    def utcoffset(self, when):
        return dt.timedelta(0)


class KeyOfWrongType(dt.tzinfo):
    key = 42

    def utcoffset(self, when):
        return dt.timedelta(0)


def test_zone_names_from_tzinfo_objects(models):
    s = models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=NamedZone("Europe/Berlin")))
    assert s.start == at(UTC, 2025, 7, 1, 8, 0) and s.start.tzinfo == BERLIN

    s = models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=dt.timezone.utc))
    assert s.start.tzinfo == UTC

    with pytest.raises(ValueError, match=r"^Unrecognized timezone 'UTC\+01:00'$"):
        models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=1))))
    with pytest.raises(ValueError, match="^Unrecognized timezone 'Mars/Olympus'$"):
        models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=NamedZone("Mars/Olympus")))
    # The whole name counts: nothing after a NUL is dropped, and no text is lost.
    with pytest.raises(ValueError, match="^Unrecognized timezone 'UTC\x00 and more'$"):
        models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=NamedZone("UTC\x00 and more")))
    with pytest.raises(UnicodeEncodeError):
        models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=NamedZone("Europe/\ud800")))


def test_zone_name_that_is_not_a_text_is_a_type_error(models):
    with open("/usr/share/zoneinfo/Europe/London", "rb") as f:
        from_file = ZoneInfo.from_file(f)
    assert from_file.key is None
    for tz in (from_file, KeyOfWrongType()):
        with pytest.raises(TypeError):
            models.Session(dt.datetime(2025, 7, 1, 10, 0, tzinfo=tz))


def test_microseconds_pass_both_ways(models):
    start = at(LONDON, 2025, 3, 7, 9, 0, 0, 123456)
    s = models.Session(start)
    assert s.start == start and s.start.microsecond == 123456


# Clock changes: Toy.add_days moves by 86400-second steps and hands the result back in
# the same zone, so it reaches both passes of a repeated hour.
@pytest.mark.parametrize(
    "zone, start, days, expected, fold, offset_hours",
    [
        # into summer time: the wall clock moves an hour on
        (LONDON, (2025, 3, 29, 12, 0), 1, (2025, 3, 30, 13, 0), 0, 1),
        (NEW_YORK, (2025, 3, 8, 12, 0), 1, (2025, 3, 9, 13, 0), 0, -4),
        (UTC, (2025, 3, 29, 12, 0), 1, (2025, 3, 30, 12, 0), 0, 0),
        # back to winter time: 01:30 BST and 01:30 GMT both occur on 2025-10-26
        (LONDON, (2025, 10, 25, 1, 30), 1, (2025, 10, 26, 1, 30), 0, 1),
        (LONDON, (2025, 10, 25, 2, 30), 1, (2025, 10, 26, 1, 30), 1, 0),
        (NEW_YORK, (2025, 11, 1, 1, 30), 1, (2025, 11, 2, 1, 30), 0, -4),
        (NEW_YORK, (2025, 11, 1, 2, 30), 1, (2025, 11, 2, 1, 30), 1, -5),
        (LONDON, (2025, 10, 27, 1, 30), -1, (2025, 10, 26, 1, 30), 1, 0),
        (LONDON, (2025, 3, 7, 9, 0), 0, (2025, 3, 7, 9, 0), 0, 0),
    ],
)
def test_instants_handed_out_across_clock_changes(models, zone, start, days, expected, fold, offset_hours):
    begin = at(zone, *start)
    moved = models.Toy("w").add_days(begin, days)
    assert moved.tzinfo is zone  # ZoneInfo instances are cached per key
    assert (moved.year, moved.month, moved.day, moved.hour, moved.minute) == expected
    assert moved.fold == fold
    assert moved.utcoffset() == dt.timedelta(hours=offset_hours)
    # The datetime denotes exactly the moved instant: fold=1 picks the second pass.
    assert moved.astimezone(UTC) == begin.astimezone(UTC) + dt.timedelta(days=days)
