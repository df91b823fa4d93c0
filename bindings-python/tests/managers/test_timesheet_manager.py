"""lumo_core.managers.TimesheetManager over temporary ledgers with an audience plugin kept
in the ledger: compiling, signing, storing, listing, submitting, stale timesheets and
failed submissions."""

import datetime as dt
import gc
import json
import re
from zoneinfo import ZoneInfo

import pytest

import lumo_core
from lumo_core import models
from ledger_support import ZONE, ZONE_NAME, DictStorage, add_plugin, files_under, ledger, run_isolated, ws  # noqa: F401

TimesheetManager = lumo_core.managers.TimesheetManager
ST_JOHNS = ZoneInfo("America/St_Johns")
UTC = ZoneInfo("UTC")
DAY = dt.date(2025, 3, 7)
NEXT_DAY = dt.date(2025, 3, 8)
NESTED = "Cannot block on the runtime from inside the runtime"

# The audience plugin of the tests (plugins/desk/plugin/plugin.py). A test tells it how to
# behave through files in its state directory ("compile", "submit"), and it leaves there
# what it was handed.
DESK = """
import datetime as dt
import time
from zoneinfo import ZoneInfo

import lumo_core
from lumo_core import models
from lumo_core.plugins import Audience


class Desk(Audience):
    class Rejected(Exception):
        pass

    @property
    def id(self):
        return self.instance_name

    def _told(self, what):
        path = self.state_dir / what
        return path.read_text() if path.exists() else ""

    def compile_time_sheet(self, log):
        told = self._told("compile")
        if told == "none":
            return None
        if told == "raise":
            raise ValueError("bad")
        if told == "nested":
            lumo_core.Workspace()
        (self.state_dir / "compiled_from").write_text(f"{log.date} {len(log.timeline)}")
        compiled = dt.datetime(log.date.year, log.date.month, log.date.day, 20, 0, 0, 123,
                               tzinfo=ZoneInfo("America/St_Johns"))
        return models.Timesheet(actor={"name": "Me", "team lead": "Ann"}, date=log.date, compiled=compiled,
                                timezone=log.timezone, timeline=log.timeline,
                                meta=models.TimesheetMeta(self.id, "set by the plugin"))

    def submit_timesheet(self, timesheet):
        (self.state_dir / "received").write_bytes(timesheet.submittable_timesheet().canonical_form())
        (self.state_dir / "received_status").write_text(str(timesheet.meta.submission_status))
        told = self._told("submit")
        if told == "reject":
            raise Desk.Rejected(f"no timesheets for {timesheet.date} today")
        if told == "crash":
            return {}["endpoint"]
        if told == "sleep":
            time.sleep(1)  # lets go of the interpreter lock
        if told == "nested":
            lumo_core.Workspace()
        if told == "false":
            return False
"""

TICKETS = """
from lumo_core.plugins import PlanSource


class TicketPlans(PlanSource):
    id = "tickets"

    def fetch_plan(self, date):
        return None
"""


def add_remote(base, remote_id, plugin):
    (base / "remotes" / f"{remote_id}.toml").write_text(f'id = "{remote_id}"\nplugin = "{plugin}"\n')


@pytest.fixture
def desk(ledger):  # noqa: F811
    """The ledger with the audience plugin and the remote configuration "client" naming it."""
    add_plugin(ledger, "desk", DESK)
    add_remote(ledger, "client", "desk")
    return ledger


def state_of(ledger, audience="client"):  # noqa: F811
    path = ledger / "plugin_state" / audience
    path.mkdir(parents=True, exist_ok=True)
    return path


def tell(ledger, what, answer):  # noqa: F811
    (state_of(ledger) / what).write_text(answer)


def at(day, hour, minute=0, zone=ZONE, micro=0):
    return dt.datetime(day.year, day.month, day.day, hour, minute, 0, micro, tzinfo=zone)


def write_day(ws, day, note="first"):  # noqa: F811
    sessions = [
        models.Session(at(day, 9, 0, micro=250000), title="Write\n\"docs\"", end=at(day, 10, 30), note=note),
        models.Session(at(day, 8, 0, ST_JOHNS), title="Call", end=at(day, 9, 0, ST_JOHNS)),
    ]
    ws.logs.write_log(models.Log(day, ZONE_NAME, sessions), {})


def compile_day(ws, day, audience="client"):  # noqa: F811
    return ws.timesheets.compile(ws.logs.get_log(day), ws.timesheets.get_audience(audience))


def plain_sheet(audience, day=DAY):
    return models.Timesheet(date=day, compiled=at(day, 9), timezone=ZONE_NAME, meta=models.TimesheetMeta(audience))


# ---- compiling, signing, storing -------------------------------------------------------


def test_compile_sign_store_list_and_read_back(ws, desk, capfd):
    write_day(ws, DAY)
    ws.identities.create_identity("alice")
    ws.identities.create_identity("bob")
    sheets = ws.timesheets
    compiled = compile_day(ws, DAY)
    # The plugin's own log hash gives way to the hash of the stored log text.
    assert compiled.meta.audience_id == "client"
    assert compiled.meta.log_hash == models.Log.calculate_hash(ws.logs.read_log_raw(DAY))
    assert [s.title for s in compiled.timeline] == ["Write\n\"docs\"", "Call"]

    signed = sheets.sign_timesheet(compiled, ["alice", "nobody", "bob"])
    assert capfd.readouterr().err == "Warning: No identity key found for 'nobody'\n"
    assert set(signed.signatures) == {"alice", "bob"}
    assert compiled.signatures == {}

    sheets.write_timesheet(signed)
    stored = desk / "timesheets" / "client" / "2025-03-07.json"
    assert stored.read_bytes() == signed.submittable_timesheet().canonical_form()
    assert json.loads((desk / "timesheets" / "client" / "2025-03-07.json.meta").read_text()) == {
        "audience_id": "client", "log_hash": compiled.meta.log_hash}

    (listed,) = sheets.list_timesheets()
    back = sheets.get_timesheet("client", DAY)
    for sheet in (listed, back):
        assert sheet.submittable_timesheet().canonical_form() == signed.submittable_timesheet().canonical_form()
        assert sheet.meta.as_dict() == signed.meta.as_dict()
        assert sheet != signed  # identity equality, as for every record class
    # Read back, instants show in UTC; the core keeps each written offset, so writing the
    # timesheet again gives the very bytes its signatures were made over.
    assert back.compiled == signed.compiled and back.compiled.tzinfo == UTC
    assert back.timeline == signed.timeline
    sheets.write_timesheet(back)
    assert stored.read_bytes() == signed.submittable_timesheet().canonical_form()
    assert b"-03:30" in stored.read_bytes() and b"\\n" in stored.read_bytes()


def test_compile_hands_the_given_log_to_the_plugin_and_hashes_the_stored_one(ws, desk):
    write_day(ws, DAY)
    given = models.Log(DAY, ZONE_NAME, ws.logs.get_log(DAY).timeline[:1])  # changed, never written
    compiled = ws.timesheets.compile(given, ws.timesheets.get_audience("client"))
    assert (state_of(desk) / "compiled_from").read_text() == "2025-03-07 1"
    assert len(compiled.timeline) == 1
    assert compiled.meta.log_hash == models.Log.calculate_hash(ws.logs.read_log_raw(DAY))
    ws.timesheets.write_timesheet(compiled)
    assert ws.timesheets.find_stale_timesheets() == []  # the stored log is what was hashed


@pytest.mark.parametrize(
    "answer, text",
    [
        ("none", "TypeError: 'NoneType' object cannot be converted to 'Timesheet'"),
        ("raise", "ValueError: bad"),
    ],
)
def test_a_failed_compile_says_why(ws, desk, answer, text):
    write_day(ws, DAY)
    tell(desk, "compile", answer)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Failed to compile timesheet: {text}") + "$"):
        compile_day(ws, DAY)


def test_compile_without_a_stored_log_never_calls_the_plugin(ws, desk):
    audience = ws.timesheets.get_audience("client")
    with pytest.raises(RuntimeError, match="^Failed to read log file for 2025-03-07$"):
        ws.timesheets.compile(models.Log(DAY, ZONE_NAME), audience)
    assert not (state_of(desk) / "compiled_from").exists()
    # Any object is taken as the plugin; one without the method fails the compile.
    write_day(ws, DAY)
    with pytest.raises(RuntimeError, match="^Failed to compile timesheet: AttributeError: 'object' object has no"):
        ws.timesheets.compile(ws.logs.get_log(DAY), object())


def test_stale_after_the_log_changes(ws, desk):
    write_day(ws, DAY)
    write_day(ws, NEXT_DAY)
    sheets = ws.timesheets
    sheets.write_timesheet(compile_day(ws, DAY))
    sheets.write_timesheet(compile_day(ws, NEXT_DAY))
    assert sheets.find_stale_timesheets() == []

    write_day(ws, DAY, note="edited")
    (stale,) = sheets.find_stale_timesheets()
    assert (stale.date, stale.meta.audience_id) == (DAY, "client")
    assert len(sheets.find_stale_timesheets(DAY)) == 1 and sheets.find_stale_timesheets(date=NEXT_DAY) == []

    # Compiled again from the log as it is now, the timesheet is no longer stale.
    sheets.write_timesheet(compile_day(ws, DAY))
    assert sheets.find_stale_timesheets() == []


# ---- submitting --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, text",
    [
        ("reject", "Desk.Rejected: no timesheets for 2025-03-07 today"),  # the plugin says no
        ("crash", "KeyError: 'endpoint'"),  # the plugin breaks
    ],
)
def test_a_failed_submission_is_recorded_and_found(ws, desk, answer, text):
    write_day(ws, DAY)
    sheets = ws.timesheets
    sheet = compile_day(ws, DAY)  # never written: the submission stores it
    tell(desk, "submit", answer)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Failed to submit timesheet: {text}") + "$"):
        sheets.submit(sheet)
    assert sheet.meta.submission_status is None  # the object passed in is unchanged

    (failed,) = sheets.find_failed_submissions()
    assert (failed.meta.submission_status, failed.meta.submission_error) == ("failed", text)
    assert failed.meta.submitted_at.tzinfo == UTC
    assert failed.submittable_timesheet().canonical_form() == sheet.submittable_timesheet().canonical_form()
    assert sheets.find_failed_submissions(NEXT_DAY) == []

    # A later attempt that goes through clears the failure.
    tell(desk, "submit", "")
    sheets.submit(failed)
    assert (state_of(desk) / "received_status").read_text() == "failed"  # handed over as passed in
    assert sheets.find_failed_submissions() == []
    stored = sheets.get_timesheet("client", DAY)
    assert (stored.meta.submission_status, stored.meta.submission_error) == ("success", None)
    # Read back and submitted again, the timesheet keeps the offsets and fractions it was
    # compiled with: the audience and the file get the very bytes of the first write.
    compiled_text = sheet.submittable_timesheet().canonical_form()
    assert b"-03:30" in compiled_text and b".000123-03:30" in compiled_text
    assert (state_of(desk) / "received").read_bytes() == compiled_text
    assert (desk / "timesheets" / "client" / "2025-03-07.json").read_bytes() == compiled_text


@pytest.mark.parametrize("answer", ["", "false"])  # what the plugin returns means nothing
def test_a_successful_submission_is_recorded(ws, desk, answer):
    write_day(ws, DAY)
    ws.identities.create_identity("alice")
    signed = ws.timesheets.sign_timesheet(compile_day(ws, DAY), ["alice"])
    tell(desk, "submit", answer)
    before = dt.datetime.now(UTC).replace(microsecond=0)
    assert ws.timesheets.submit(signed) is None

    received = (state_of(desk) / "received").read_bytes()
    assert received == signed.submittable_timesheet().canonical_form()
    stored = ws.timesheets.get_timesheet("client", DAY)
    assert stored.submittable_timesheet().canonical_form() == received
    assert (stored.meta.submission_status, stored.meta.submission_error) == ("success", None)
    assert stored.meta.submitted_at.tzinfo == UTC
    assert before <= stored.meta.submitted_at <= dt.datetime.now(UTC)
    assert stored.meta.log_hash == signed.meta.log_hash
    assert signed.meta.submission_status is None


def test_submitting_to_an_unknown_audience_writes_nothing(ws, desk):
    before = files_under(desk)
    with pytest.raises(RuntimeError, match="^No audience found for nobody$"):
        ws.timesheets.submit(plain_sheet("nobody"))
    assert files_under(desk) == before


def test_a_plugin_calling_back_into_a_manager_ends_the_operation(ws, desk):
    write_day(ws, DAY)
    tell(desk, "compile", "nested")
    with pytest.raises(RuntimeError, match="^" + NESTED):
        compile_day(ws, DAY)

    tell(desk, "compile", "")
    sheet = compile_day(ws, DAY)
    tell(desk, "submit", "nested")
    with pytest.raises(RuntimeError, match="^" + NESTED):
        ws.timesheets.submit(sheet)
    assert (state_of(desk) / "received").exists()  # the plugin ran ...
    assert ws.timesheets.get_timesheet("client", DAY) is None  # ... and nothing was recorded
    # The plugin lock was let go: the next submission goes through.
    tell(desk, "submit", "")
    ws.timesheets.submit(sheet)
    assert ws.timesheets.get_timesheet("client", DAY).meta.submission_status == "success"


def test_waiting_for_the_plugin_lock_lets_a_sleeping_plugin_finish(desk):
    tell(desk, "submit", "sleep")
    out = run_isolated(
        f"""
        import datetime as dt, os, threading, time
        from zoneinfo import ZoneInfo
        os.environ["LUMO_DIR"] = {str(desk)!r}
        import lumo_core
        from lumo_core import models
        ws = lumo_core.Workspace()
        sheet = models.Timesheet(date=dt.date(2025, 3, 7), compiled=dt.datetime(2025, 3, 7, 9, tzinfo=ZoneInfo("UTC")),
                                 timezone="UTC", meta=models.TimesheetMeta("client"))
        worker = threading.Thread(target=lambda: ws.timesheets.submit(sheet))
        started = time.monotonic()
        worker.start()
        time.sleep(0.3)  # the worker holds the plugin lock and sleeps in the plugin
        ids = [audience.id for audience in ws.timesheets.audiences()]
        waited = time.monotonic() - started
        worker.join()
        print(ids, waited >= 1.0, ws.timesheets.get_timesheet("client", sheet.date).meta.submission_status)
        """
    )
    assert out.strip() == "['client'] True success"


# ---- audiences ---------------------------------------------------------------------------


def test_audiences_are_the_instances_of_every_remote(ws, desk):
    add_plugin(desk, "tickets", TICKETS)
    add_remote(desk, "tickets", "tickets")
    sheets = ws.timesheets
    assert [(type(a).__name__, a.id) for a in sheets.audiences()] == [("Desk", "client"), ("TicketPlans", "tickets")]
    assert type(sheets.get_audience("tickets")).__name__ == "TicketPlans"  # plan sources count too
    assert sheets.get_audience("client") is not sheets.get_audience("client")  # built anew on every call
    assert sheets.get_audience("nobody") is None

    add_remote(desk, "zz-broken", "missing")
    for call in (sheets.audiences, lambda: sheets.get_audience("client"), lambda: sheets.submit(plain_sheet("client"))):
        with pytest.raises(RuntimeError, match="^Failed to instantiate plan remote plugin 'zz-broken'$"):
            call()


def test_no_remote_configurations_no_audiences(ws):
    assert ws.timesheets.audiences() == []
    assert ws.timesheets.get_audience("client") is None
    with pytest.raises(RuntimeError, match="^No audience found for client$"):
        ws.timesheets.submit(plain_sheet("client"))


# ---- storage -----------------------------------------------------------------------------


def test_get_delete_and_listing_diagnostics(ws, desk, capfd):
    sheets = ws.timesheets
    assert sheets.list_timesheets() == [] and sheets.list_timesheets(None) == [] and sheets.list_timesheets(date=None) == []
    assert sheets.get_timesheet("client", DAY) is None
    with pytest.raises(RuntimeError, match="^Timesheet for audience 'client' on 2025-03-07 does not exist$"):
        sheets.delete_timesheet("client", DAY)

    write_day(ws, DAY)
    sheets.write_timesheet(compile_day(ws, DAY))
    (desk / "timesheets" / "client" / "summary.json").write_text("{}")
    (desk / "timesheets" / "client" / "x.meta.json").write_text("{}")
    assert len(sheets.list_timesheets()) == 1
    assert capfd.readouterr().err == (
        "[WARN] Skipping file with invalid date format 'summary': input contains invalid characters\n")

    (desk / "timesheets" / "client" / "2025-03-07.json.meta").write_text("not json")
    with pytest.raises(RuntimeError, match="^Failed to parse timesheet metadata$"):
        sheets.list_timesheets()
    assert capfd.readouterr().err == "[ERROR] Failed to load timesheet client/2025-03-07: Failed to parse timesheet metadata\n"

    sheets.delete_timesheet("client", DAY)
    assert sheets.get_timesheet("client", DAY) is None
    assert (desk / "timesheets" / "client").is_dir()


@pytest.mark.parametrize("audience", ["", ".", "..", "../keys", "a/b", "a\\b", "a\0b"])
def test_hostile_audience_ids_are_refused_with_nothing_written(ws, desk, audience):
    sheets = ws.timesheets
    sheet = plain_sheet(audience)
    before = files_under(desk)
    for call in (lambda: sheets.write_timesheet(sheet), lambda: sheets.get_timesheet(audience, DAY),
                 lambda: sheets.delete_timesheet(audience, DAY), lambda: sheets.submit(sheet)):
        with pytest.raises(RuntimeError, match="^Invalid audience id"):
            call()
    assert files_under(desk) == before
    assert not (desk / "plugin_state" / "client").exists()  # no audience was even built


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s, t: s.get_timesheet(1, DAY), TypeError, "argument 'audience_id': 'int' object cannot be converted to 'PyString'"),
        (lambda s, t: s.get_audience(b"client"), TypeError, "argument 'audience_id': 'bytes' object cannot be converted to 'PyString'"),
        (lambda s, t: s.list_timesheets("2025-03-07"), TypeError, "argument 'date': 'str' object cannot be converted to 'PyDate'"),
        (lambda s, t: s.list_timesheets(dt.datetime(2025, 3, 7, 9)), ValueError, "trailing input"),
        (lambda s, t: s.write_timesheet({"date": "2025-03-07"}), TypeError, "argument 'timesheet': 'dict' object cannot be converted to 'Timesheet'"),
        (lambda s, t: s.submit(t.submittable_timesheet()), TypeError, "argument 'timesheet': 'SubmittableTimesheet' object cannot be converted to 'Timesheet'"),
        (lambda s, t: s.compile({"date": "2025-03-07"}, object()), TypeError, "argument 'log': 'dict' object cannot be converted to 'Log'"),
        (lambda s, t: s.sign_timesheet(t, "alice"), TypeError, "argument 'signing_ids': a str cannot be taken as a list of signing ids"),
        (lambda s, t: s.sign_timesheet(t, {"alice"}), TypeError, "argument 'signing_ids': 'set' object cannot be converted to 'Sequence'"),
        (lambda s, t: s.sign_timesheet(t, ["alice", 1]), TypeError, "argument 'signing_ids': 'int' object cannot be converted to 'PyString'"),
        (lambda s, t: s.sign_timesheet(t, ["ghost", "ghost"]), RuntimeError, "No valid signing keys found for any of the 2 signing IDs"),
        (lambda s, t: s.sign_timesheet(t, ["../x"]), RuntimeError, "Failed to get identity '../x'"),
    ],
)
def test_argument_and_operation_refusals(ws, call, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        call(ws.timesheets, plain_sheet("a"))


def test_audiences_takes_no_argument(ws):
    with pytest.raises(TypeError):
        ws.timesheets.audiences(1)


def test_signing_with_a_tuple_or_nothing(ws):
    ws.identities.create_identity("me")
    sheet = plain_sheet("a")
    assert set(ws.timesheets.sign_timesheet(sheet, ("me",)).signatures) == {"me"}
    unchanged = ws.timesheets.sign_timesheet(sheet, [])
    assert unchanged is not sheet and unchanged.signatures == {}


def test_without_its_workspace(desk):
    ws = lumo_core.Workspace()
    sheets = ws.timesheets
    write_day(ws, DAY)
    audience = sheets.get_audience("client")
    log = ws.logs.get_log(DAY)
    sheets.write_timesheet(sheets.compile(log, audience))
    sheet = sheets.get_timesheet("client", DAY)
    del ws
    gc.collect()
    assert len(sheets.list_timesheets()) == 1
    assert sheets.find_failed_submissions() == []
    for call in (sheets.find_stale_timesheets, lambda: sheets.sign_timesheet(sheet, []),
                 lambda: sheets.compile(log, audience), lambda: sheets.submit(sheet), sheets.audiences,
                 lambda: sheets.get_audience("client")):
        with pytest.raises(RuntimeError, match="^Workspace no longer available$"):
            call()


def test_over_a_python_storage():
    storage = DictStorage()
    ws = lumo_core.Workspace(storage)
    sheet = plain_sheet("a")
    ws.timesheets.write_timesheet(sheet)
    assert storage.files["/ledger/timesheets/a/2025-03-07.json"] == sheet.submittable_timesheet().canonical_form()
    assert ws.timesheets.get_timesheet("a", DAY).meta.as_dict() == {"audience_id": "a", "log_hash": ""}


def test_class_shape(ws):
    with pytest.raises(TypeError):
        TimesheetManager()
    assert ws.timesheets is not ws.timesheets
    assert TimesheetManager.__doc__ == "Python wrapper for TimesheetManager"
    assert [name for name in vars(TimesheetManager) if not name.startswith("_")] == [
        "write_timesheet", "get_timesheet", "list_timesheets", "delete_timesheet", "audiences", "get_audience",
        "compile", "find_stale_timesheets", "find_failed_submissions", "sign_timesheet", "submit"]
    assert TimesheetManager.list_timesheets.__doc__.startswith(
        "list_timesheets(self, date=None)\n\nList all timesheets, optionally filtered by date")
    assert TimesheetManager.compile.__doc__ == (
        "compile(self, log, plugin)\n\nCompile a timesheet from a log using an audience plugin\n\n"
        "This automatically calculates and stores the log hash in the timesheet metadata.\n\n"
        "Gets workspace context internally.")
    assert TimesheetManager.submit.__doc__ == (
        "submit(self, timesheet)\n\nSubmit a timesheet via its audience plugin\n\nGets workspace context internally.")
    assert TimesheetManager.audiences.__doc__ == (
        "audiences(self)\n\nGet all audience plugin instances\n\nGets workspace context internally.")
    assert TimesheetManager.get_audience.__doc__ == (
        "get_audience(self, audience_id)\n\nGet a specific audience plugin by ID\n\nGets workspace context internally.")
    assert "# Arguments" in TimesheetManager.sign_timesheet.__doc__
    assert TimesheetManager.sign_timesheet.__doc__.endswith("Gets workspace context internally.")
    assert lumo_core.Workspace.timesheets.__doc__ == "Get the TimesheetManager"
