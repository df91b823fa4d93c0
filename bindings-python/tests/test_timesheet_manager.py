"""lumo_core.managers.TimesheetManager over temporary ledgers: storing, listing, signing,
stale timesheets and failed submissions."""

import datetime as dt
import gc
import json
import re
from zoneinfo import ZoneInfo

import pytest

import lumo_core
from lumo_core import models
from ledger_support import ZONE, ZONE_NAME, DictStorage, files_under, ledger, ws  # noqa: F401

TimesheetManager = lumo_core.managers.TimesheetManager
ST_JOHNS = ZoneInfo("America/St_Johns")
DAY = dt.date(2025, 3, 7)
NEXT_DAY = dt.date(2025, 3, 8)


def at(day, hour, minute=0, zone=ZONE, micro=0):
    return dt.datetime(day.year, day.month, day.day, hour, minute, 0, micro, tzinfo=zone)


class DayAudience:
    """A small audience plugin: one timesheet of the log's sessions, for its own id."""

    id = "client"

    def compile_time_sheet(self, log, log_hash=""):
        return models.Timesheet(actor={"name": "Me", "team lead": "Ann"}, date=log.date,
                                compiled=at(log.date, 20, 0, ST_JOHNS, 123), timezone=log.timezone,
                                timeline=log.timeline, meta=models.TimesheetMeta(self.id, log_hash))


def write_day(ws, day, note="first"):
    sessions = [
        models.Session(at(day, 9, 0, micro=250000), title="Write\n\"docs\"", end=at(day, 10, 30), note=note),
        models.Session(at(day, 8, 0, ST_JOHNS), title="Call", end=at(day, 9, 0, ST_JOHNS)),
    ]
    ws.logs.write_log(models.Log(day, ZONE_NAME, sessions), {})


def compile_day(ws, day, audience=DayAudience()):
    """What compiling does: the audience builds the timesheet, which records the hash of the
    stored log text (the manager's compile call joins with the plugin manager)."""
    log_hash = models.Log.calculate_hash(ws.logs.read_log_raw(day))
    return audience.compile_time_sheet(ws.logs.get_log(day), log_hash)


def test_compile_sign_store_list_and_read_back(ws, ledger, capfd):
    write_day(ws, DAY)
    ws.identities.create_identity("alice")
    ws.identities.create_identity("bob")
    sheets = ws.timesheets
    compiled = compile_day(ws, DAY)

    signed = sheets.sign_timesheet(compiled, ["alice", "nobody", "bob"])
    assert capfd.readouterr().err == "Warning: No identity key found for 'nobody'\n"
    assert set(signed.signatures) == {"alice", "bob"}
    assert compiled.signatures == {}

    sheets.write_timesheet(signed)
    stored = ledger / "timesheets" / "client" / "2025-03-07.json"
    assert stored.read_bytes() == signed.submittable_timesheet().canonical_form()
    assert json.loads((ledger / "timesheets" / "client" / "2025-03-07.json.meta").read_text()) == {
        "audience_id": "client", "log_hash": compiled.meta.log_hash}

    (listed,) = sheets.list_timesheets()
    back = sheets.get_timesheet("client", DAY)
    for sheet in (listed, back):
        assert sheet.submittable_timesheet().canonical_form() == signed.submittable_timesheet().canonical_form()
        assert sheet.meta.as_dict() == signed.meta.as_dict()
        assert sheet != signed  # identity equality, as for every record class
    # Read back, instants show in UTC; the core keeps each written offset, so writing the
    # timesheet again gives the very bytes its signatures were made over.
    assert back.compiled == signed.compiled and back.compiled.tzinfo == ZoneInfo("UTC")
    assert back.timeline == signed.timeline
    sheets.write_timesheet(back)
    assert stored.read_bytes() == signed.submittable_timesheet().canonical_form()
    assert b"-03:30" in stored.read_bytes() and b"\\n" in stored.read_bytes()


def test_stale_after_the_log_changes_and_failed_submissions(ws):
    write_day(ws, DAY)
    write_day(ws, NEXT_DAY)
    sheets = ws.timesheets
    sheets.write_timesheet(compile_day(ws, DAY))
    sheets.write_timesheet(compile_day(ws, NEXT_DAY))
    assert sheets.find_stale_timesheets() == []

    write_day(ws, DAY, note="edited")
    (stale,) = sheets.find_stale_timesheets()
    assert stale.date == DAY
    assert len(sheets.find_stale_timesheets(DAY)) == 1 and sheets.find_stale_timesheets(date=NEXT_DAY) == []

    # A submission whose audience failed is recorded in the metadata file.
    failed = models.Timesheet.from_dict({
        "date": "2025-03-08", "compiled": "2025-03-08T12:00:00Z", "timezone": ZONE_NAME,
        "meta": {"audience_id": "other", "submission_status": "failed", "submission_error": "ValueError: down",
                 "submitted_at": "2025-03-08T12:00:00Z"}})
    sheets.write_timesheet(failed)
    (found,) = sheets.find_failed_submissions()
    assert (found.meta.audience_id, found.meta.submission_error) == ("other", "ValueError: down")
    assert sheets.find_failed_submissions(DAY) == []


def test_get_delete_and_listing_diagnostics(ws, ledger, capfd):
    sheets = ws.timesheets
    assert sheets.list_timesheets() == [] and sheets.list_timesheets(None) == [] and sheets.list_timesheets(date=None) == []
    assert sheets.get_timesheet("client", DAY) is None
    with pytest.raises(RuntimeError, match="^Timesheet for audience 'client' on 2025-03-07 does not exist$"):
        sheets.delete_timesheet("client", DAY)

    write_day(ws, DAY)
    sheets.write_timesheet(compile_day(ws, DAY))
    (ledger / "timesheets" / "client" / "summary.json").write_text("{}")
    (ledger / "timesheets" / "client" / "x.meta.json").write_text("{}")
    assert len(sheets.list_timesheets()) == 1
    assert capfd.readouterr().err == (
        "[WARN] Skipping file with invalid date format 'summary': input contains invalid characters\n")

    (ledger / "timesheets" / "client" / "2025-03-07.json.meta").write_text("not json")
    with pytest.raises(RuntimeError, match="^Failed to parse timesheet metadata$"):
        sheets.list_timesheets()
    assert capfd.readouterr().err == "[ERROR] Failed to load timesheet client/2025-03-07: Failed to parse timesheet metadata\n"

    sheets.delete_timesheet("client", DAY)
    assert sheets.get_timesheet("client", DAY) is None
    assert (ledger / "timesheets" / "client").is_dir()


@pytest.mark.parametrize("audience", ["", ".", "..", "../keys", "a/b", "a\\b", "a\0b"])
def test_hostile_audience_ids_are_refused_with_nothing_written(ws, ledger, audience):
    sheets = ws.timesheets
    sheet = models.Timesheet(date=DAY, compiled=at(DAY, 9), timezone=ZONE_NAME, meta=models.TimesheetMeta(audience))
    before = files_under(ledger)
    for call in (lambda: sheets.write_timesheet(sheet), lambda: sheets.get_timesheet(audience, DAY),
                 lambda: sheets.delete_timesheet(audience, DAY)):
        with pytest.raises(RuntimeError, match="^Invalid audience id"):
            call()
    assert files_under(ledger) == before


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s, t: s.get_timesheet(1, DAY), TypeError, "argument 'audience_id': 'int' object cannot be converted to 'PyString'"),
        (lambda s, t: s.list_timesheets("2025-03-07"), TypeError, "argument 'date': 'str' object cannot be converted to 'PyDate'"),
        (lambda s, t: s.list_timesheets(dt.datetime(2025, 3, 7, 9)), ValueError, "trailing input"),
        (lambda s, t: s.write_timesheet({"date": "2025-03-07"}), TypeError, "argument 'timesheet': 'dict' object cannot be converted to 'Timesheet'"),
        (lambda s, t: s.sign_timesheet(t, "alice"), TypeError, "argument 'signing_ids': a str is not taken as a list"),
        (lambda s, t: s.sign_timesheet(t, {"alice"}), TypeError, "argument 'signing_ids': 'set' object cannot be converted to 'Sequence'"),
        (lambda s, t: s.sign_timesheet(t, ["alice", 1]), TypeError, "argument 'signing_ids': 'int' object cannot be converted to 'PyString'"),
        (lambda s, t: s.sign_timesheet(t, ["ghost", "ghost"]), RuntimeError, "No valid signing keys found for any of the 2 signing IDs"),
        (lambda s, t: s.sign_timesheet(t, ["../x"]), RuntimeError, "Failed to get identity '../x'"),
    ],
)
def test_argument_and_operation_refusals(ws, call, exc, message):
    sheet = models.Timesheet(date=DAY, compiled=at(DAY, 9), timezone=ZONE_NAME, meta=models.TimesheetMeta("a"))
    with pytest.raises(exc, match="^" + re.escape(message)):
        call(ws.timesheets, sheet)


def test_signing_with_a_tuple_or_nothing(ws):
    ws.identities.create_identity("me")
    sheet = models.Timesheet(date=DAY, compiled=at(DAY, 9), timezone=ZONE_NAME, meta=models.TimesheetMeta("a"))
    assert set(ws.timesheets.sign_timesheet(sheet, ("me",)).signatures) == {"me"}
    unchanged = ws.timesheets.sign_timesheet(sheet, [])
    assert unchanged is not sheet and unchanged.signatures == {}


def test_without_its_workspace(ledger):
    ws = lumo_core.Workspace()
    sheets = ws.timesheets
    write_day(ws, DAY)
    sheets.write_timesheet(compile_day(ws, DAY))
    sheet = sheets.get_timesheet("client", DAY)
    del ws
    gc.collect()
    assert len(sheets.list_timesheets()) == 1
    assert sheets.find_failed_submissions() == []
    with pytest.raises(RuntimeError, match="^Workspace no longer available$"):
        sheets.find_stale_timesheets()
    with pytest.raises(RuntimeError, match="^Workspace no longer available$"):
        sheets.sign_timesheet(sheet, [])


def test_over_a_python_storage():
    storage = DictStorage()
    ws = lumo_core.Workspace(storage)
    sheet = models.Timesheet(date=DAY, compiled=at(DAY, 9), timezone=ZONE_NAME, meta=models.TimesheetMeta("a"))
    ws.timesheets.write_timesheet(sheet)
    assert storage.files["/ledger/timesheets/a/2025-03-07.json"] == sheet.submittable_timesheet().canonical_form()
    assert ws.timesheets.get_timesheet("a", DAY).meta.as_dict() == {"audience_id": "a", "log_hash": ""}


def test_class_shape(ws):
    with pytest.raises(TypeError):
        TimesheetManager()
    assert ws.timesheets is not ws.timesheets
    assert TimesheetManager.__doc__ == "Python wrapper for TimesheetManager"
    assert TimesheetManager.list_timesheets.__doc__.startswith(
        "list_timesheets(self, date=None)\n\nList all timesheets, optionally filtered by date")
    assert "# Arguments" in TimesheetManager.sign_timesheet.__doc__
    assert TimesheetManager.sign_timesheet.__doc__.endswith("Gets workspace context internally.")
    assert lumo_core.Workspace.timesheets.__doc__ == "Get the TimesheetManager"
