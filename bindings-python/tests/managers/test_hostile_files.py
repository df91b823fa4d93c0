"""Files that are hostile or broken give clean exceptions: no crash, no hang."""

import datetime as dt
import os
import textwrap

import pytest

import lumo_core
from ledger_support import ZONE, ledger, run_isolated  # noqa: F401 (fixture)

DAY = dt.date(2025, 3, 7)
HEAD = 'date = "2025-03-07"\ntimezone = "UTC"\n'
DEEP = {
    "dotted_key": ".".join(["a"] * 35000) + " = 1\n",
    "table_header": "[" + ".".join(["a"] * 100000) + "]\n",
}


@pytest.mark.parametrize("shape", sorted(DEEP))
def test_deeply_nested_files_are_refused_cleanly(ledger, shape):
    nested = DEEP[shape]
    log_file = ledger / "logs" / "2025-03-07.toml"
    log_file.write_text(HEAD + nested)
    logs = lumo_core.Workspace().logs
    with pytest.raises(ValueError, match="^Failed to parse log file for 2025-03-07$"):
        logs.get_log(DAY)
    log_file.unlink()

    # A plan: read whenever a session starts.
    plan = ledger / "plans" / "deep.20200101.toml"
    plan.write_text('source = "deep"\nvalid_from = "2020-01-01"\n' + nested)
    with pytest.raises(ValueError):
        logs.start_session(title="x", start_time=dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZONE))
    plan.unlink()

    config = ledger / "config.toml"
    config.write_text('timezone = "UTC"\n' + nested)
    with pytest.raises(RuntimeError):
        lumo_core.Workspace()
    # Still alive, and the ledger still usable once the file is sound again.
    config.write_text('timezone = "UTC"\n')
    assert lumo_core.Workspace().logs.get_log(DAY).timeline == []


# Runs one call in a fresh interpreter, so a hang or a crash shows as such.
PROBE = textwrap.dedent(
    """
    import datetime as dt, sys
    from zoneinfo import ZoneInfo
    import lumo_core
    logs = lumo_core.Workspace().logs
    calls = {
        "get_log": lambda: logs.get_log(dt.date(2025, 3, 7)),
        "read_log_raw": lambda: logs.read_log_raw(dt.date(2025, 3, 7)),
        "start_session": lambda: logs.start_session(title="x", start_time=dt.datetime(2025, 3, 7, 9, 0, tzinfo=ZoneInfo("UTC"))),
    }
    try:
        calls[sys.argv[1]]()
    except Exception as e:
        print(type(e).__name__, e)
    else:
        print("no error")
    """
)


@pytest.mark.parametrize("call", ["get_log", "read_log_raw", "start_session"])
@pytest.mark.parametrize("kind", ["fifo", "dev_zero"])
def test_a_day_log_that_is_not_a_regular_file_fails_at_once(ledger, kind, call):
    log_file = ledger / "logs" / "2025-03-07.toml"
    if kind == "fifo":
        os.mkfifo(log_file)
    else:
        log_file.symlink_to("/dev/zero")
    out = run_isolated(PROBE, call, timeout=20, env=dict(os.environ, LUMO_DIR=str(ledger)))
    family = "FileNotFoundError" if call == "read_log_raw" else "ValueError"
    assert out.strip() == f"{family} Failed to read log file for 2025-03-07"
