"""A walk through the main job on a fresh temporary ledger.

Initialises a ledger, adds a plan with trackers, starts two sessions (one on a
tracker of the plan), stops one, and prints the day's log file and its summary. Then it
creates a signing identity, has a small audience turn the day's log into a timesheet,
signs and stores it, and prints who signed it with which key.
Nothing outside the temporary directory is touched.
"""

import datetime as dt
import os
import pprint
import tempfile

import lumo_core
from lumo_core import FileSystemStorage, Workspace, models

PLAN = """source = "work"
valid_from = "2025-01-01"
roles = ["dev", "lead"]
modes = ["focus", "meeting"]

[trackers]
ABC-1 = "Build the ledger"
ABC-2 = "Review the design"
"""


class DayAudience:
    """A small audience, as an audience plugin would be: one timesheet of the day's sessions."""

    id = "demo-client"

    def compile_time_sheet(self, log, log_hash=""):
        return models.Timesheet(actor={"name": "Demo User"}, date=log.date, compiled=dt.datetime.now(log.timezone),
                                timezone=log.timezone, timeline=log.timeline,
                                meta=models.TimesheetMeta(self.id, log_hash))


def main():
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

        first = next(s for s in logs.get_log(today).active_sessions() if s.title.startswith("Write"))
        logs.stop_session(first.id[:8])
        print(f"Started two sessions and stopped {first.id[:8]} ({first.title})")

        print(f"\n--- {logs.log_file_path(today)} ---")
        print(logs.read_log_raw(today))
        print("--- summary ---")
        pprint.pprint(logs.get_log(today).summary(ws.now()), sort_dicts=True)

        # A signed timesheet of the day: the audience builds it from the log, it records the
        # hash of the stored log text (so a later edit shows it stale), and the ledger's
        # identity signs it.
        ws.identities.create_identity("demo")
        audience = DayAudience()
        timesheet = audience.compile_time_sheet(logs.get_log(today),
                                                models.Log.calculate_hash(logs.read_log_raw(today)))
        signed = ws.timesheets.sign_timesheet(timesheet, ["demo"])
        ws.timesheets.write_timesheet(signed)
        stored = ws.timesheets.get_timesheet(audience.id, today)
        print(f"\n--- timesheet for {audience.id} on {stored.date} ---")
        for signer, keys in stored.signatures.items():
            for key_id in keys:
                print(f"Signed by {signer} with key {key_id}")
        print(f"{len(stored.timeline)} sessions; stale: {bool(ws.timesheets.find_stale_timesheets(today))}")


if __name__ == "__main__":
    main()
