"""Every public class of lumo_core used the way an application would, with full types.

test_typing.py has mypy --strict check this file against the package's stubs, and runs
`exercise` on a fresh ledger, so what the stubs promise is also what the module does.
"""

import datetime as dt
import fnmatch
import posixpath
from pathlib import Path
from zoneinfo import ZoneInfo

import lumo_core
from lumo_core import (
    EventStream,
    FileSystemStorage,
    Filter,
    LumoEvent,
    Storage,
    UninitializedLedgerError,
    Workspace,
    managers,
    models,
    query_sessions,
    start_watching,
)
from lumo_core.plugins import Audience, PlanSource

ZONE = ZoneInfo("Europe/Berlin")


class MemoryStorage:
    """A ledger kept in a dict, served to the module through the storage protocol."""

    def __init__(self, root: str) -> None:
        self.root = root
        self.files: dict[str, bytes] = {posixpath.join(root, "config.toml"): b'timezone = "Europe/Berlin"\n'}

    def base_dir(self) -> str:
        return self.root

    def read_bytes(self, path: str) -> bytes:
        return self.files[path]

    def read_string(self, path: str) -> str:
        return self.files[path].decode()

    def write_bytes(self, path: str, data: bytes) -> None:
        self.files[path] = data

    def write_string(self, path: str, data: str) -> None:
        self.files[path] = data.encode()

    def delete(self, path: str) -> None:
        del self.files[path]

    def exists(self, path: str) -> bool:
        return path in self.files or any(p.startswith(path + "/") for p in self.files)

    def create_dir_all(self, path: str) -> None:
        pass

    def list_files(self, dir: str, pattern: str) -> list[str]:
        return sorted(p for p in self.files if posixpath.dirname(p) == dir and fnmatch.fnmatchcase(posixpath.basename(p), pattern))


class Desk(Audience):
    """An audience that compiles a log into a timesheet."""

    @property
    def id(self) -> str:
        return self.instance_name

    def compile_time_sheet(self, log: models.Log) -> models.Timesheet:
        return models.Timesheet(actor={"name": "Typed"}, date=log.date, compiled=dt.datetime.now(log.timezone),
                                timezone=log.timezone, timeline=log.timeline, meta=models.TimesheetMeta(self.id))

    def submit_timesheet(self, timesheet: models.Timesheet) -> None:
        pass


class Tickets(PlanSource):
    def fetch_plan(self, date: dt.date) -> models.Plan:
        return models.Plan(self.instance_name, date, roles=["dev"])


def records(today: dt.date) -> models.Log:
    start = dt.datetime.combine(today, dt.time(9), tzinfo=ZONE)
    session = models.Session(start, title="Typed work", role="work:dev", trackers=["work:ABC-1"])
    closed = session.with_end(start + dt.timedelta(minutes=30)).with_reflection(4, "calm")
    assert closed.duration == dt.timedelta(minutes=30) and closed.reflection_score == 4
    assert session.elapsed(start + dt.timedelta(minutes=5)) == dt.timedelta(minutes=5)
    again = models.Session.from_dict_with_tz({"start": "09:00", "title": "Typed work"}, today, ZONE)
    assert again.start == start and again != closed and isinstance(closed.as_dict(), dict)

    log = models.Log(today, ZONE, [closed]).start_session(models.Session(start + dt.timedelta(hours=1)))
    log = log.stop_all_active_sessions(start + dt.timedelta(hours=2))
    summary = log.summary(start + dt.timedelta(hours=3))
    assert summary["total_minutes"] == 90 and summary["mean_reflection_score"] == 4.0
    text = log.to_log_file({"work:ABC-1": "Build the ledger"})
    assert log.hash({"work:ABC-1": "Build the ledger"}) == models.Log.calculate_hash(text)
    assert models.Log.from_dict({"date": today.isoformat(), "timezone": "Europe/Berlin"}).is_closed()

    plan = models.Plan("work", today, roles=["dev"], trackers={"ABC-1": "Build the ledger"})
    hinted = plan.with_hints([{"title": "Standup", "trackers": ["ABC-1"]}])
    assert hinted.hints[0]["role"] is None and plan.id() == "work"
    assert models.Plan.from_dict(plan.as_dict()).valid_from == today and "source" in plan.to_toml()

    config = models.Config.from_dict({"timezone": "Europe/Berlin", "role": [{"name": "dev", "config": {"level": 2}}]})
    role: models.Role = config.roles[0]
    assert config.timezone == ZONE and role.name == "dev" and role.config == {"level": 2}

    toy = models.Toy("word")
    assert toy.toy("other").hello() == "other" and toy.word == "word" and hash(toy) == hash(models.Toy("word"))
    summer = dt.datetime(2025, 7, 1, 9, tzinfo=ZONE)
    assert toy.add_days(summer, 1) == summer + dt.timedelta(days=1) and toy.do_a_datetime(summer).endswith("CEST")
    return log


def timesheets(ws: Workspace, log: models.Log, state_dir: Path) -> None:
    key_pair = ws.identities.create_identity("typed")
    assert len(key_pair["signing_key"]) == 32 and ws.identities.identity_exists("typed")
    signing_key = ws.identities.get_identity("typed")
    assert signing_key == key_pair["signing_key"] and set(ws.identities.list_identities()) == {"typed"}

    sheets: managers.TimesheetManager = ws.timesheets
    desk = Desk("desk", "desk", {}, {}, state_dir)
    compiled = sheets.compile(log, desk)
    meta: models.TimesheetMeta = compiled.meta
    assert meta.audience_id == "desk" and meta.log_hash is not None
    signed = sheets.sign_timesheet(compiled, ["typed"])
    by_hand = compiled.sign("typed", key_pair["signing_key"]).update_meta("desk")
    assert signed.signatures == by_hand.signatures
    sheets.write_timesheet(signed)
    stored = sheets.get_timesheet("desk", log.date)
    assert stored is not None
    submittable: models.SubmittableTimesheet = stored.submittable_timesheet()
    assert submittable.canonical_form() == signed.submittable_timesheet().canonical_form()
    again = models.Timesheet.from_dict({"date": log.date.isoformat(), "compiled": "2025-03-07T10:00:00+01:00",
                                        "timezone": "Europe/Berlin", "meta": {"audience_id": "desk"}})
    assert again.meta.submission_status is None
    assert models.TimesheetMeta.from_dict({"audience_id": "desk"}).as_dict() == {"audience_id": "desk"}
    assert [t.date for t in sheets.list_timesheets(log.date)] == [log.date]
    assert sheets.find_stale_timesheets(log.date) == [] and sheets.find_failed_submissions() == []
    assert sheets.audiences() == [] and sheets.get_audience("desk") is None
    sheets.delete_timesheet("desk", log.date)
    ws.identities.delete_identity("typed")


def ledger_work(ws: Workspace, base: str) -> None:
    today = ws.today()
    logs: managers.LogManager = ws.logs
    logs.start_session(title="Typed", role="work:dev", trackers=["work:ABC-1"],
                       start_time=max(ws.now() - dt.timedelta(minutes=5), dt.datetime.combine(today, dt.time(0), ws.timezone())))
    logs.stop_session(logs.get_log(today).active_sessions()[0].id[:6])
    assert logs.log_exists(today) and logs.list_log_dates() == [today] and logs.timezone() == ws.timezone()
    assert logs.read_log_raw(today) == Path(logs.log_file_path(today)).read_text()
    assert [log.date for log in logs.list_logs()] == [today] == [log.date for log in logs.list_logs_recent(1)]
    counts, dates = logs.get_field_usage_stats("role")
    assert counts == {"work:dev": 1} and dates == {"work:dev": [today]}
    assert logs.replace_field_in_all_logs("role", "work:dev", "work:lead", {}) == (1, 1)
    logs.write_log(logs.get_log(today), {"work:ABC-1": "Build the ledger"})

    plans: managers.PlanManager = ws.plans
    assert plans.get_roles(today) == ["work:dev"] and plans.get_trackers(today) == {"work:ABC-1": "Build the ledger"}
    assert plans.get_modes(today) == [] and plans.get_impacts(today) == [] and plans.get_subjects(today) == []
    assert set(plans.get_plans(today)) == {"work"} and plans.get_local_plan(today) is None
    plans.write_plan(plans.get_local_plan_or_create(today))
    assert plans.get_plan_by_tracker_id("ABC-1", today) is not None
    assert plans.get_session_hints(today) == [] and plans.get_tracker_mappings(today) == []
    assert plans.get_start_data(today)["roles"] == ["work:dev"] and plans.remotes() == []
    assert plans.get_field_usage_stats("role") == {"dev": 1} and plans.replace_field_in_all_plans("role", "x", "y") == 0

    plugins: managers.PluginManager = ws.plugins
    assert plugins.load_plugins() == {} and plugins.get_remote_configs() == []
    assert plugins.plan_remotes() == [] and plugins.audiences() == [] and plugins.get_audience_by_id("x") is None

    storage: Storage = ws.storage()
    assert storage.base_dir() == base and storage.exists(storage.config_file())
    assert storage.list_files(storage.log_dir(), "*.toml") == [logs.log_file_path(today)]
    assert {storage.plan_dir(), storage.identity_dir(), storage.timesheet_dir(), storage.remotes_dir()} <= set(
        storage.list_files(base, "*"))

    by_role = query_sessions(logs.list_logs(), [Filter.parse("role~lead")], None, today)
    assert list(by_role) == [("work:lead",)]
    role_filter = Filter.parse("role=work:lead")
    assert (role_filter.field(), role_filter.operator(), role_filter.value()) == ("role", "=", "work:lead")
    assert ws.parse_natural_date("today") == today and ws.parse_natural_datetime(None).date() == today
    assert ws.config().timezone == ZONE


def watching(ws: Workspace, base: str) -> None:
    stream: EventStream = start_watching(base)
    ws.logs.start_session(title="Watched")
    event: LumoEvent = next(stream)
    assert event.event_type == "log_changed" and event.path.endswith(".toml")
    stream.close()


def python_storage() -> None:
    storage = MemoryStorage("/typed")
    ws = Workspace(storage)
    assert repr(ws) == "Workspace(timezone=Europe/Berlin)"
    assert managers.IdentityManager(storage).list_identities() == {}
    assert managers.PlanManager(storage).get_plans(ws.today()) == {}
    assert managers.PluginManager(storage).get_remote_configs() == []


def exercise(tmp: Path) -> None:
    """Runs every public class of the module on a fresh ledger under tmp."""
    assert len(lumo_core.hello_world()) == 16 and lumo_core.version()
    base = str(tmp / "ledger")  # LUMO_DIR names it; it does not exist yet
    assert not FileSystemStorage.at_path(base).exists(base)
    try:
        Workspace(None)
        raise AssertionError("a ledger that does not exist was opened")
    except UninitializedLedgerError as e:
        assert "No lumo directory found" in str(e)
    fs: FileSystemStorage = FileSystemStorage.init_at(base)
    fs.write_string(posixpath.join(fs.plan_dir(), "work.20200101.toml"),
                    'source = "work"\nvalid_from = "2020-01-01"\nroles = ["dev"]\n\n[trackers]\nABC-1 = "Build the ledger"\n')
    fs.write_string(fs.config_file(), 'timezone = "Europe/Berlin"\n')
    fs.create_dir_all(posixpath.join(base, "scratch"))
    fs.write_bytes(posixpath.join(base, "scratch", "a.bin"), [104, 105])
    assert fs.read_bytes(posixpath.join(base, "scratch", "a.bin")) == b"hi" and fs.read_string(fs.config_file())
    fs.delete(posixpath.join(base, "scratch", "a.bin"))
    assert not fs.exists(posixpath.join(base, "scratch", "a.bin")) and fs.list_files(fs.identity_dir(), "*") == []
    assert FileSystemStorage.new().base_dir() == base == fs.base_dir() and fs.timesheet_dir() and fs.remotes_dir()
    assert fs.log_dir().startswith(base)

    ws = Workspace()
    log = records(ws.today())
    ledger_work(ws, base)
    timesheets(ws, log, tmp)
    watching(ws, base)
    python_storage()
    assert Tickets("tickets", "tickets", {}, {}, tmp).fetch_plan(ws.today()).roles == ["dev"]
