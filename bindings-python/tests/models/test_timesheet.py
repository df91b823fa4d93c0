"""lumo_core.models.TimesheetMeta, Timesheet and SubmittableTimesheet."""

import datetime as dt
import json
import re
from zoneinfo import ZoneInfo

import pytest

from conftest import LONDON, UTC, at

BERLIN = ZoneInfo("Europe/Berlin")
ST_JOHNS = ZoneInfo("America/St_Johns")
DAY = dt.date(2025, 3, 7)
NOTICE = "Morvane-generated timesheet v1.0 please see https://morvane.example/timesheets for details"


@pytest.fixture
def session(models):
    return models.Session(at(BERLIN, 2025, 3, 7, 9, 0), title="Write\n\"docs\"", end=at(BERLIN, 2025, 3, 7, 10, 30),
                          trackers=["work:A"], note="tab\there")


@pytest.fixture
def sheet(models, session):
    return models.Timesheet(actor={"team": "Straße"}, date=DAY, compiled=at(ST_JOHNS, 2025, 3, 7, 18, 0),
                            timezone="Europe/Berlin", timeline=[session],
                            signatures={"old": {"ed25519:x": "00"}}, meta=models.TimesheetMeta("client", "h"))


# ---- TimesheetMeta ---------------------------------------------------------------------


def test_meta_defaults_and_dict_form(models):
    meta = models.TimesheetMeta("client")
    assert (meta.audience_id, meta.log_hash, meta.submitted_at) == ("client", "", None)
    assert (meta.submission_status, meta.submission_error) == (None, None)
    assert meta.as_dict() == {"audience_id": "client", "log_hash": ""}

    when = at(LONDON, 2025, 7, 1, 12, 0)
    full = models.TimesheetMeta(audience_id="a", log_hash="h", submitted_at=when)
    assert full.submitted_at == when and full.submitted_at.tzinfo == LONDON
    assert list(full.as_dict()) == ["audience_id", "submitted_at", "log_hash"]
    assert models.TimesheetMeta("a") != models.TimesheetMeta("a")  # identity equality


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1,), TypeError, "argument 'audience_id': 'int' object cannot be converted to 'PyString'"),
        (("a", None), TypeError, "argument 'log_hash': 'NoneType' object cannot be converted to 'PyString'"),
        (("a", "h", DAY), TypeError, "argument 'submitted_at': 'date' object cannot be converted to 'PyDateTime'"),
        (("a", "h", dt.datetime(2025, 3, 7, 9)), ValueError, "Expected timezone-aware datetime"),
    ],
)
def test_meta_constructor_refusals(models, args, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        models.TimesheetMeta(*args)


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"audience_id": "a", "submitted_at": "2025-03-07T10:00:00+01:00"},
         {"audience_id": "a", "submitted_at": dt.datetime(2025, 3, 7, 9, 0, tzinfo=UTC)}),
        ({"audience_id": "a", "submitted_at": "yesterday", "submission_status": "Success", "other": "x"},
         {"audience_id": "a"}),
        ({"audience_id": "a", "submission_status": "failed", "submission_error": "E: x", "log_hash": "h"},
         {"audience_id": "a", "log_hash": "h", "submission_status": "failed", "submission_error": "E: x"}),
    ],
)
def test_meta_from_dict(models, data, expected):
    assert models.TimesheetMeta.from_dict(data).as_dict() == expected


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ({}, ValueError, "Missing 'audience_id' field"),
        ({"audience_id": "a", "log_hash": None}, ValueError, "Unsupported type for key 'log_hash'"),
        ({"audience_id": "a", "other": 5}, ValueError, "Unsupported type for key 'other'"),
        ({1: "a"}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_meta_from_dict_refusals(models, data, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        models.TimesheetMeta.from_dict(data)


def test_meta_as_dict_with_a_time_is_not_taken_back(models):
    meta = models.TimesheetMeta("a", submitted_at=at(UTC, 2025, 3, 7, 9, 0))
    with pytest.raises(ValueError, match="^Unsupported type for key 'submitted_at'$"):
        models.TimesheetMeta.from_dict(meta.as_dict())
    with pytest.raises(TypeError, match="argument 'dict'"):
        models.TimesheetMeta.from_dict([("audience_id", "a")])


# ---- Timesheet -------------------------------------------------------------------------


def test_timesheet_properties_are_fresh_copies(models, sheet, session):
    assert sheet.actor == {"team": "Straße"}
    assert sheet.date == DAY
    assert sheet.compiled == at(ST_JOHNS, 2025, 3, 7, 18, 0) and sheet.compiled.tzinfo == ST_JOHNS
    assert sheet.timezone == BERLIN
    assert sheet.timeline == [session] and sheet.timeline[0] is not session
    assert sheet.signatures == {"old": {"ed25519:x": "00"}}
    assert sheet.meta.as_dict() == {"audience_id": "client", "log_hash": "h"}
    sheet.actor["team"] = "changed"
    assert sheet.actor == {"team": "Straße"}
    assert not hasattr(sheet, "version")
    with pytest.raises(AttributeError):
        sheet.actor = {}


def test_timesheet_defaults_and_zone_objects(models):
    sheet = models.Timesheet(date=DAY, compiled=at(UTC, 2025, 3, 7, 9, 0), timezone=LONDON,
                             meta=models.TimesheetMeta("a"))
    assert (sheet.actor, sheet.timeline, sheet.signatures) == ({}, [], {})
    assert sheet.timezone == LONDON
    text = sheet.submittable_timesheet().canonical_form()
    assert text == (b'{"compiled":"2025-03-07T09:00:00Z","date":"2025-03-07","timeline":[],'
                    b'"timezone":"Europe/London","version":"' + NOTICE.encode() + b'"}')


@pytest.mark.parametrize(
    "change, exc, message",
    [
        ({"actor": ["a"]}, TypeError, "argument 'actor': 'list' object cannot be converted to 'PyDict'"),
        ({"actor": {"a": 1}}, TypeError, "argument 'actor': 'int' object cannot be converted to 'PyString'"),
        ({"date": "2025-03-07"}, TypeError, "argument 'date': 'str' object cannot be converted to 'PyDate'"),
        ({"compiled": DAY}, TypeError, "argument 'compiled': 'date' object cannot be converted to 'PyDateTime'"),
        ({"timeline": "abc"}, TypeError, "argument 'timeline': a str cannot be taken as a list of sessions"),
        ({"timeline": 5}, TypeError, "argument 'timeline': 'int' object cannot be converted to 'Sequence'"),
        ({"timeline": [1]}, TypeError, "argument 'timeline': 'int' object cannot be converted to 'Session'"),
        ({"signatures": {"a": "b"}}, TypeError, "argument 'signatures': 'str' object cannot be converted to 'PyDict'"),
        ({"meta": {"audience_id": "a"}}, TypeError, "argument 'meta': 'dict' object cannot be converted to 'TimesheetMeta'"),
        # The first wrong argument in parameter order decides.
        ({"meta": None, "date": None}, TypeError, "argument 'date': 'NoneType' object cannot be converted to 'PyDate'"),
        ({"date": dt.datetime(2025, 3, 7, 9)}, ValueError, "trailing input"),
        ({"compiled": dt.datetime(2025, 3, 7, 9)}, ValueError, "Expected timezone-aware datetime"),
        ({"timezone": "Mars/Base"}, ValueError, "Invalid timezone: Mars/Base"),
    ],
)
def test_timesheet_constructor_refusals(models, change, exc, message):
    arguments = {"date": DAY, "compiled": at(UTC, 2025, 3, 7, 9, 0), "timezone": "UTC",
                 "meta": models.TimesheetMeta("a")}
    arguments.update(change)
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        models.Timesheet(**arguments)


def test_timesheet_arguments_are_keyword_only(models):
    meta = models.TimesheetMeta("a")
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        models.Timesheet(DAY, at(UTC, 2025, 3, 7, 9, 0), "UTC", meta=meta)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'meta'"):
        models.Timesheet(date=DAY, compiled=at(UTC, 2025, 3, 7, 9, 0), timezone="UTC")
    with pytest.raises(TypeError, match="unexpected keyword argument 'version'"):
        models.Timesheet(date=DAY, compiled=at(UTC, 2025, 3, 7, 9, 0), timezone="UTC", meta=meta, version="v")
    # The whole name, also past a NUL.
    with pytest.raises(TypeError) as caught:
        models.Timesheet(**{"x\x00y": 1})
    assert str(caught.value) == "Timesheet() got an unexpected keyword argument 'x\x00y'"


def test_sign_returns_a_signed_copy(models, sheet):
    signed = sheet.sign("me", b"k" * 32)
    assert signed is not sheet and "me" not in sheet.signatures
    ((key_id, signature),) = signed.signatures["me"].items()
    assert key_id.startswith("ed25519:") and len(key_id) == 72
    assert len(signature) == 128 and int(signature, 16) >= 0
    assert signed.signatures["old"] == {"ed25519:x": "00"}
    assert signed.meta.as_dict() == sheet.meta.as_dict()
    # Ed25519 signatures are deterministic: the same key over the same content agrees.
    assert sheet.sign(id="me", signing_key=b"k" * 32).signatures == signed.signatures
    again = signed.sign("me", b"j" * 32)
    assert len(again.signatures["me"]) == 1 and again.signatures["me"] != signed.signatures["me"]


@pytest.mark.parametrize(
    "key, exc, message",
    [
        (b"k" * 31, ValueError, "^Signing key must be exactly 32 bytes$"),
        (b"k" * 33, ValueError, "^Signing key must be exactly 32 bytes$"),
        (bytearray(32), TypeError, "^argument 'signing_key': 'bytearray' object cannot be converted to 'PyBytes'$"),
        ("k" * 32, TypeError, "^argument 'signing_key': 'str' object cannot be converted to 'PyBytes'$"),
    ],
)
def test_sign_refusals(sheet, key, exc, message):
    with pytest.raises(exc, match=message):
        sheet.sign("me", key)


def test_update_meta_keeps_the_rest(models, sheet):
    when = at(BERLIN, 2025, 3, 8, 9, 0)
    moved = sheet.update_meta("elsewhere", when)
    assert moved.meta.as_dict() == {"audience_id": "elsewhere", "submitted_at": when, "log_hash": "h"}
    assert moved.update_meta("elsewhere").meta.submitted_at is None
    assert moved.submittable_timesheet().canonical_form() == sheet.submittable_timesheet().canonical_form()
    with pytest.raises(TypeError, match="argument 'submitted_at'"):
        sheet.update_meta("a", DAY)


def test_canonical_form_escapes_control_characters_and_reads_back(models, sheet):
    submittable = sheet.submittable_timesheet()
    assert isinstance(submittable, models.SubmittableTimesheet)
    assert (submittable.actor, submittable.date, submittable.timezone) == (sheet.actor, DAY, BERLIN)
    assert submittable.timeline == sheet.timeline and submittable.signatures == sheet.signatures
    text = submittable.canonical_form()
    assert b"\\n" in text and b"\\t" in text and b"\n" not in text and b"\t" not in text
    data = json.loads(text)
    assert list(data) == ["actor", "compiled", "date", "signatures", "timeline", "timezone", "version"]
    assert data["timeline"][0]["title"] == 'Write\n"docs"'
    assert data["compiled"] == "2025-03-07T18:00:00-03:30"
    assert data["version"] == NOTICE
    with pytest.raises(TypeError):
        models.SubmittableTimesheet()


def test_from_dict(models):
    sheet = models.Timesheet.from_dict({
        "version": "ignored",
        "actor": {"a": "b"},
        "date": "2025-03-07",
        "compiled": "2025-03-07T10:00:00.5+01:00",
        "timezone": "Europe/Berlin",
        "timeline": [{"title": "T", "start": "09:00", "end": "10:00"}],
        "signatures": {"me": {"k": "s"}},
        "meta": {"audience_id": "a", "submission_status": "partial"},
    })
    assert sheet.compiled == dt.datetime(2025, 3, 7, 9, 0, 0, 500000, tzinfo=UTC)
    assert sheet.compiled.tzinfo == UTC
    assert sheet.timeline[0].start == at(BERLIN, 2025, 3, 7, 9, 0)
    assert sheet.meta.submission_status == "partial"
    assert json.loads(sheet.submittable_timesheet().canonical_form())["version"] == NOTICE
    # A timeline that is not a list is no timeline.
    minimal = models.Timesheet.from_dict({"date": "2025-03-07", "compiled": "2025-03-07T09:00:00Z",
                                          "timezone": "UTC", "timeline": (1, 2), "meta": {"audience_id": "a"}})
    assert minimal.timeline == []


BASE = {"date": "2025-03-07", "compiled": "2025-03-07T09:00:00Z", "timezone": "UTC", "meta": {"audience_id": "a"}}


@pytest.mark.parametrize(
    "change, exc, message",
    [
        ({"date": None}, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ({"date": "07.03.2025"}, ValueError, "Invalid date format: input contains invalid characters"),
        ({"compiled": "2025-03-07"}, ValueError, "Invalid compiled datetime: premature end of input"),
        ({"timezone": "Nowhere"}, ValueError, "Invalid timezone: Nowhere"),
        ({"actor": None}, TypeError, "'NoneType' object cannot be converted to 'PyDict'"),
        ({"signatures": {"a": None}}, TypeError, "'NoneType' object cannot be converted to 'PyDict'"),
        ({"timeline": ["x"]}, TypeError, "'str' object cannot be converted to 'PyDict'"),
        ({"timeline": [{"title": "no start"}]}, ValueError, "Missing 'start' field in session dict"),
        ({"meta": "a"}, TypeError, "'str' object cannot be converted to 'PyDict'"),
        ({"meta": {}}, ValueError, "Missing 'audience_id' field"),
    ],
)
def test_from_dict_refusals(models, change, exc, message):
    data = dict(BASE, **change)
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        models.Timesheet.from_dict(data)


@pytest.mark.parametrize("key", ["date", "compiled", "timezone", "meta"])
def test_from_dict_missing_keys(models, key):
    data = {k: v for k, v in BASE.items() if k != key}
    with pytest.raises(ValueError, match=f"^Missing '{key}' field$"):
        models.Timesheet.from_dict(data)


def test_class_shapes(models):
    T, S, M = models.Timesheet, models.SubmittableTimesheet, models.TimesheetMeta
    assert T.__doc__ == "The Python-visible Timesheet class"
    assert T.__text_signature__ == "(*, actor=None, date, compiled, timezone, timeline=None, signatures=None, meta)"
    assert S.__doc__ == "The Python-visible SubmittableTimesheet class"
    assert M.__doc__ == "The Python-visible TimesheetMeta class"
    assert M.__text_signature__ == "(audience_id, log_hash=..., submitted_at=None)"
    assert T.sign.__doc__.startswith("sign(self, id, signing_key)")
    assert T.update_meta.__doc__.startswith("update_meta(self, audience_id, submitted_at=None)")
    assert T.from_dict.__doc__ == "from_dict(cls, dict)"
    assert S.canonical_form.__doc__.startswith("canonical_form(self)")
    assert M.as_dict.__doc__.startswith("as_dict(self)")
    assert T.actor.__doc__ == ""
    for cls in (T, S, M):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
