import datetime as dt

import pytest

import lumo_core
from lumo_core import FileSystemStorage, Workspace
from ledger_support import ZONE, ZONE_NAME, DictStorage, ledger, log_duration, midnight, write_config, ws  # noqa: F401


def test_registered_in_published_order():
    names = lumo_core.__all__
    assert names.index("managers") < names.index("Workspace") < names.index("FileSystemStorage")
    assert names.index("FileSystemStorage") + 1 == names.index("Storage")
    assert names.index("Storage") < names.index("UninitializedLedgerError")
    assert "LogManager" in lumo_core.managers.__all__
    for cls in (Workspace, FileSystemStorage, lumo_core.Storage, lumo_core.managers.LogManager):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_the_whole_road_from_init_to_a_stopped_session(tmp_path, monkeypatch):
    base = tmp_path / "fresh"
    monkeypatch.setenv("LUMO_DIR", str(base))
    with pytest.raises(lumo_core.UninitializedLedgerError, match="No lumo directory found at .*Run 'lumo init'"):
        Workspace()

    storage = FileSystemStorage.init_at()
    assert storage.base_dir() == str(base)
    write_config(base)
    (base / "plans" / "work.20200101.toml").write_text(
        'source = "work"\nvalid_from = "2020-01-01"\n\n[trackers]\nABC-1 = "Build the thing"\n'
    )

    ws = Workspace()
    assert repr(ws) == f"Workspace(timezone={ZONE_NAME})"
    today = ws.today()
    start = midnight(today)
    ws.logs.start_session(title="Write code", role="work:dev", trackers=["work:ABC-1"], start_time=start, note="n")
    session = ws.logs.get_log(today).active_sessions()[0]
    expected_id = lumo_core.models.Session(
        start, title="Write code", role="work:dev", trackers=["work:ABC-1"], note="n"
    ).id
    assert session.id == expected_id

    before = ws.now()
    ws.logs.stop_session(session.id[:7])
    after = ws.now()
    stopped = ws.logs.get_log(today).timeline[0]
    assert stopped.end is not None and before.replace(second=0, microsecond=0) <= stopped.end <= after
    # The file keeps the end to the minute; its duration comment counts the seconds of
    # the moment the session stopped, somewhere between `before` and `after`.
    weekday = today.strftime("%A")
    texts = {expected_file(today, weekday, expected_id, stopped.end, s)
             for s in range(int((before - start).total_seconds()), int((after - start).total_seconds()) + 1)}
    assert (base / "logs" / f"{today}.toml").read_text() in texts


def expected_file(today, weekday, expected_id, end, seconds):
    return (
        "# This is a Lumo-format log file - see https://lumo-ledger.org/log-format for details.\n"
        "# It has been generated but can be edited manually.\n"
        "# Changes to rows starting with '#' will not be saved.\n"
        'version  = "1.2"\n'
        f'date     = "{today}" # {weekday}\n'
        f'timezone = "{ZONE_NAME}"\n'
        '# date_format = "HH:mm"\n'
        "\n"
        "[[session]]\n"
        f'id       = "{expected_id}"\n'
        'title    = "Write code"\n'
        'role     = "work:dev"\n'
        'trackers = "work:ABC-1" # Build the thing\n'
        'start    = "00:00"\n'
        f'end      = "{end.astimezone(ZONE):%H:%M}"\n'
        f'# duration = "{log_duration(seconds)}"\n'
        'note     = "n"'
    )


def test_missing_ledger_and_bad_configuration(tmp_path, monkeypatch):
    monkeypatch.setenv("LUMO_DIR", str(tmp_path / "nowhere"))
    for call in (lambda: Workspace(), lambda: Workspace(None), lambda: Workspace(storage=None)):
        with pytest.raises(lumo_core.UninitializedLedgerError) as info:
            call()
        assert isinstance(info.value, Exception)
        assert str(info.value) == f"No lumo directory found at {tmp_path / 'nowhere'}. Run 'lumo init' to create one."

    # The directory exists but holds no config.toml: the storage's read error, not "uninitialised".
    (tmp_path / "empty").mkdir()
    monkeypatch.setenv("LUMO_DIR", str(tmp_path / "empty"))
    with pytest.raises(RuntimeError, match="^Failed to read file: .*config.toml$") as info:
        Workspace()
    assert not isinstance(info.value, lumo_core.UninitializedLedgerError)

    bad = DictStorage()
    bad.files["/ledger/config.toml"] = 'timezone = "Mars/Olympus"\n'
    with pytest.raises(RuntimeError, match="^Failed to parse config: "):
        Workspace(bad)


def test_a_storage_object_is_asked_for_base_dir_then_config():
    storage = DictStorage(zone_name="America/New_York")
    ws = Workspace(storage)
    assert storage.calls[:2] == [("base_dir",), ("read_string", "/ledger/config.toml")]
    assert repr(ws) == "Workspace(timezone=America/New_York)"
    assert ws.timezone().key == "America/New_York"


def test_clock_zone_and_config(ws):
    now = ws.now()
    assert now.tzinfo == ZONE and now.tzinfo.key == ZONE_NAME
    assert abs(now - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(seconds=5)
    assert ws.today() in (now.date(), ws.now().date())
    assert ws.timezone() == ZONE
    config = ws.config()
    assert isinstance(config, lumo_core.models.Config)
    assert config.timezone == ZONE and config.roles == []
    assert Workspace.now.__doc__.startswith("now(self)\n\nGet the current time in the configured timezone")
    assert Workspace.config.__doc__.endswith("Get the config")
    assert Workspace.logs.__doc__ == "Get the LogManager"
    for form in ("ISO dates", "relative dates", "month names", "intervals", "None returns today"):
        assert form in Workspace.parse_natural_date.__doc__
    for form in ("clock times", "relative times", '"now"', "None returns now", "raises ValueError"):
        assert form in Workspace.parse_natural_datetime.__doc__
    assert Workspace.__text_signature__ == "(storage=None)"


def test_natural_dates(ws):
    today = ws.today()
    assert ws.parse_natural_date(None) == today
    assert ws.parse_natural_date("yesterday") == today - dt.timedelta(days=1)
    assert ws.parse_natural_date("2025-03-07") == dt.date(2025, 3, 7)
    before = ws.now()
    assert before <= ws.parse_natural_datetime(None) <= ws.now()
    nine = ws.parse_natural_datetime("09:00")
    assert nine.tzinfo == ZONE and (nine.date(), nine.hour, nine.minute) == (today, 9, 0)

    with pytest.raises(TypeError, match="argument 'date_str'"):
        ws.parse_natural_date(5)
    with pytest.raises(TypeError, match="argument 'datetime_str'"):
        ws.parse_natural_datetime(b"now")
    with pytest.raises(ValueError):
        ws.parse_natural_date("the day after the heat death")
    with pytest.raises(ValueError):
        ws.parse_natural_datetime("tomorrow at 9am")  # not on today's date


def test_each_logs_access_is_a_new_manager_on_the_same_ledger(ws):
    first, second = ws.logs, ws.logs
    assert first is not second
    day = dt.date(2025, 3, 7)
    first.write_log_raw(day, "x")
    assert second.read_log_raw(day) == "x"


def test_managers_keep_the_workspace_alive(ledger):
    logs = Workspace().logs  # the workspace object is dropped at once
    logs.start_session(title="still here")
    assert len(logs.get_log(Workspace().today()).timeline) == 1


def test_storage_view(ws, ledger):
    storage = ws.storage()
    assert isinstance(storage, lumo_core.Storage)
    assert storage.base_dir() == str(ledger)
    assert storage.log_dir() == str(ledger / "logs")
    assert storage.config_file() == str(ledger / "config.toml")
    assert storage.exists(str(ledger / "plans" / "work.20200101.toml"))
    assert storage.list_files(storage.plan_dir(), "*.toml") == [str(ledger / "plans" / "work.20200101.toml")]
    with pytest.raises(TypeError):
        lumo_core.Storage()
