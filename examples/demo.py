"""A walk through the main job on a fresh temporary ledger.

Initialises a ledger, adds a plan with trackers, starts two sessions (one on a
tracker of the plan), stops one, and prints the day's log file and its summary.
Then writes a second plan through a remote configuration, whose vocabulary
mappings derive subjects and suggested sessions from the tracker names, and
prints everything a new session can choose from today. Then it watches the
ledger, catches the change event of a session it writes, and ends with the
day's time by role. It installs two plugins in the ledger (a plan source and an
audience, each named by a remote configuration), creates a signing identity, has the
audience plugin compile the day's log into a timesheet, signs, stores and submits it,
and prints who signed it with which key. Nothing outside the temporary directory is
touched.
"""

import datetime as dt
import os
import pprint
import tempfile

import lumo_core
from lumo_core import FileSystemStorage, Filter, Workspace, query_sessions, start_watching
from lumo_core import models

PLAN = """source = "work"
valid_from = "2025-01-01"
roles = ["dev", "lead"]
modes = ["focus", "meeting"]

[trackers]
ABC-1 = "Build the ledger"
ABC-2 = "Review the design"
"""

# The remote configuration of the plan source "tickets": the plugin that would fetch its
# plans, and a mapping that turns each ticket's project key into a subject and a
# suggested session.
REMOTE = """id = "tickets"
plugin = "ticket_tracker"

[connection]
url = "https://tickets.example"

[[vocabulary_mapping]]
source_type = "tracker"
target_type = "subject"
pattern = '^(?<project>[A-Z]+)-\\d+'
subject = "{project|lowercase}"
title = "Work on {original}"
"""


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="lumo-demo-") as tmp:
        ledger = os.path.join(tmp, "ledger")
        os.environ["LUMO_DIR"] = ledger
        print(f"lumo_core {lumo_core.version()}")

        storage = FileSystemStorage.init_at()
        print(f"Initialised a ledger at {storage.base_dir()}")
        with open(os.path.join(storage.plan_dir(), "work.20250101.toml"), "w", encoding="utf-8") as f:
            f.write(PLAN)

        ws = Workspace()
        print(f"Opened {ws!r}; today is {ws.today()}")
        logs = ws.logs
        today = ws.today()

        # The first session began a while ago (never before today's midnight).
        midnight = dt.datetime.combine(today, dt.time(0), tzinfo=ws.timezone())
        earlier = max(midnight, ws.now() - dt.timedelta(minutes=45))
        logs.start_session(title="Write the storage adapter", role="work:dev", mode="work:focus",
                           trackers=["work:ABC-1"], start_time=earlier, note="started from the demo")
        logs.start_session(title="Read the design notes", trackers=["work:ABC-2"])

        first = next(s for s in logs.get_log(today).active_sessions() if (s.title or "").startswith("Write"))
        logs.stop_session(first.id[:8])
        print(f"Started two sessions and stopped {first.id[:8]} ({first.title})")

        print(f"\n--- {logs.log_file_path(today)} ---")
        print(logs.read_log_raw(today))
        print("--- summary ---")
        pprint.pprint(logs.get_log(today).summary(ws.now()), sort_dicts=True)

        with open(os.path.join(storage.remotes_dir(), "tickets.toml"), "w", encoding="utf-8") as f:
            f.write(REMOTE)
        plans = ws.plans
        tickets = {"OPS-7": "OPS-7 Rotate the keys", "DOC-3": "DOC-3 Write the guide"}
        plans.write_plan(models.Plan("tickets", today, trackers=tickets))
        written = os.path.join(storage.plan_dir(), f"tickets.{today:%Y%m%d}.toml")
        print(f"\n--- {written} (written through remotes/tickets.toml) ---")
        with open(written, encoding="utf-8") as f:
            print(f.read())
        print(f"--- start data for {today} ---")
        pprint.pprint(plans.get_start_data(today), sort_dicts=False)

        # A display follows the ledger through change events instead of polling.
        stream = start_watching(storage.base_dir())
        logs.start_session(title="Plan the next step", role="work:lead", mode="work:meeting", trackers=["work:ABC-2"])
        print(f"\nWhile a session was written, the watcher saw: {next(stream)}")
        logs.stop_all_active_sessions()

        print("\n--- today's time by role ---")
        by_role = query_sessions([logs.get_log(today)], [Filter.parse("role~")], today, today)
        for (role,), seconds in sorted(by_role.items()):
            print(f"{role:<12} {seconds // 60:3d} min {seconds % 60:2d} s")

        install_plugins(storage)
        show_timesheet(ws, today)
        show_plugins(ws)


# A plan-source plugin kept in the ledger (plugins/ticket_tracker/plugin/plugin.py): it
# serves the remote configurations that name it, such as "tickets" above and
# "standups" below.
TICKET_TRACKER = """from lumo_core import models
from lumo_core.plugins import PlanSource


class TicketTracker(PlanSource):
    @property
    def id(self):
        return self.instance_name

    def fetch_plan(self, date):
        return models.Plan(self.instance_name, date, roles=self.defaults.get("roles", []))

    def __repr__(self):
        return f"<TicketTracker {self.id} at {self.config.get('url')} roles={self.defaults.get('roles', [])}>"
"""

STANDUPS = """id = "standups"
plugin = "ticket_tracker"

[connection]
url = "https://standups.example"

[vocabulary]
roles = ["facilitator", "listener"]
"""


# An audience plugin kept in the ledger (plugins/day_desk/plugin/plugin.py): it compiles a
# day's log into one timesheet of its sessions and, on submission, files the timesheet in
# its state directory, where a real audience would send it to a client.
DAY_DESK = """import datetime as dt

from lumo_core import models
from lumo_core.plugins import Audience


class DayDesk(Audience):
    @property
    def id(self):
        return self.instance_name

    def compile_time_sheet(self, log):
        return models.Timesheet(actor={"name": self.config.get("name", "")}, date=log.date,
                                compiled=dt.datetime.now(log.timezone), timezone=log.timezone,
                                timeline=log.timeline, meta=models.TimesheetMeta(self.id))

    def submit_timesheet(self, timesheet):
        filed = self.state_dir / f"{timesheet.date}.json"
        filed.write_bytes(timesheet.submittable_timesheet().canonical_form())

    def __repr__(self):
        return f"<DayDesk {self.id} for {self.config.get('name')}>"
"""

DEMO_CLIENT = """id = "demo-client"
plugin = "day_desk"

[connection]
name = "Demo User"
"""


def write_file(path: str, text: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def install_plugins(storage: FileSystemStorage) -> None:
    """Puts both plugins into the ledger, with a second plan remote and the audience's remote.

    A workspace discovers its plugins once, the first time it needs one, so they are all in
    place before that.
    """
    plugins = os.path.join(storage.base_dir(), "plugins")
    write_file(os.path.join(plugins, "ticket_tracker", "plugin", "plugin.py"), TICKET_TRACKER)
    write_file(os.path.join(plugins, "day_desk", "plugin", "plugin.py"), DAY_DESK)
    write_file(os.path.join(storage.remotes_dir(), "standups.toml"), STANDUPS)
    write_file(os.path.join(storage.remotes_dir(), "demo-client.toml"), DEMO_CLIENT)


def show_timesheet(ws: Workspace, today: dt.date) -> None:
    """A signed timesheet of the day, compiled by the audience plugin, stored and submitted.

    Compiling records the hash of the stored log text, so a later edit of the log shows the
    timesheet stale; the ledger's identity signs it.
    """
    sheets = ws.timesheets
    ws.identities.create_identity("demo")
    audience = sheets.get_audience("demo-client")
    signed = sheets.sign_timesheet(sheets.compile(ws.logs.get_log(today), audience), ["demo"])
    sheets.write_timesheet(signed)
    stored = stored_timesheet(ws, audience.id, today)
    print(f"\n--- timesheet for {audience.id} on {stored.date}, compiled by {audience!r} ---")
    for signer, keys in stored.signatures.items():
        for key_id in keys:
            print(f"Signed by {signer} with key {key_id}")
    print(f"{len(stored.timeline)} sessions; stale: {bool(sheets.find_stale_timesheets(today))}")
    sheets.submit(stored)
    print(f"Submitted: {stored_timesheet(ws, audience.id, today).meta.submission_status}")


def stored_timesheet(ws: Workspace, audience_id: str, day: dt.date) -> models.Timesheet:
    stored = ws.timesheets.get_timesheet(audience_id, day)
    if stored is None:
        raise RuntimeError(f"no timesheet for {audience_id} on {day} was stored")
    return stored


def show_plugins(ws: Workspace) -> None:
    """Lists what the ledger's plugins offer."""
    print("\n--- plugins ---")
    print(f"plugins: {sorted(ws.plugins.load_plugins())}")
    print("plan_remotes():")
    for instance in ws.plugins.plan_remotes():
        print(f"  {instance!r}")


if __name__ == "__main__":
    main()
