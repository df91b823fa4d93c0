"""Zones where the system has no zone database (slim images): the module reads the zone
files of the tzdata package instead. A child process stands for such a system: TZDIR, which
the zone library reads in place of /usr/share/zoneinfo, names an empty directory."""

import textwrap

import pytest

from ledger_support import run_isolated

# A July instant in Berlin shows CEST only when Berlin's rules were really read.
PROBE = textwrap.dedent("""
    import datetime as dt, sys
    if sys.argv[1] == "hide-tzdata":
        sys.modules["tzdata"] = None  # as if the package were not installed
    from lumo_core import models
    try:
        log = models.Log(dt.date(2025, 7, 1), "Europe/Berlin")
        toy = models.Toy("t").do_a_datetime(dt.datetime(2025, 7, 1, 10, 0, tzinfo=log.timezone))
        print(toy)
    except ValueError as e:
        print("refused:", e)
""")


@pytest.fixture
def no_system_zones(tmp_path, monkeypatch):
    empty = tmp_path / "zoneinfo"
    empty.mkdir()
    monkeypatch.setenv("TZDIR", str(empty))


def probe(mode):
    return run_isolated(PROBE, mode).strip()


def test_zones_come_from_tzdata_without_a_system_database(no_system_zones):
    assert probe("with-tzdata") == "2025-07-01 10:00:00 CEST"


def test_without_either_database_a_zone_is_refused(no_system_zones):
    assert probe("hide-tzdata") == "refused: Invalid timezone: 'Europe/Berlin' is not a valid timezone"


def test_the_system_database_serves_when_present():
    assert probe("hide-tzdata") == "2025-07-01 10:00:00 CEST"
