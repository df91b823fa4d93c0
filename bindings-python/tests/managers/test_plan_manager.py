import datetime as dt

import pytest

import lumo_core
from lumo_core import managers, models

from ledger_support import DictStorage, FoldingStorage, UnfilteredStorage, files_under, ledger, ws  # noqa: F401

Plan = models.Plan
DAY = dt.date(2025, 3, 7)

REMOTE = """id = "acme-jira"
plugin = "jira"

[connection]
token = "secret"

[[vocabulary_mapping]]
source_type = "tracker"
target_type = "role"
pattern = '^(?<project>[A-Z]+)-\\d+'
role = "{project|lowercase}"
title = "Work on {source_id}"
"""

HINT_KEYS = ["title", "role", "subject", "impact", "mode", "trackers"]
MAPPING_KEYS = ["tracker_id", "tracker_name", "hint_title", "role", "subject", "impact", "mode"]


@pytest.fixture
def plans(ws):
    return ws.plans


@pytest.fixture
def with_remote(ledger, plans):
    """The ledger's work plan under a remote, a local plan with a hint, and a client plan."""
    (ledger / "remotes" / "work.toml").write_text(REMOTE)
    (ledger / "plans" / "local.20250101.toml").write_text(
        'source = "local"\nvalid_from = "2025-01-01"\nroles = ["me"]\n'
        '[[hints]]\ntitle = "Inbox"\nrole = "local:me"\ntrackers = ["work:ABC-1"]\n'
    )
    (ledger / "plans" / "client.20250101.toml").write_text(
        'source = "client"\nvalid_from = "2025-01-01"\nroles = ["dev"]\nimpacts = ["ship"]\n'
        'subjects = ["api"]\nactions = ["pair"]\n[trackers]\nCL-1 = "Audit"\n'
    )
    return plans


def test_workspace_hands_out_a_new_manager_over_the_same_plans(ws, ledger):
    first, second = ws.plans, ws.plans
    assert first is not second
    assert type(first) is managers.PlanManager
    assert managers.PlanManager.__doc__ == "Python wrapper for PlanManager"
    assert managers.PlanManager.__text_signature__ == "(storage)"
    (ledger / "plans" / "x.20250101.toml").write_text('source = "x"\nvalid_from = "2025-01-01"\n')
    assert set(first.get_plans(DAY)) == set(second.get_plans(DAY)) == {"work", "x"}
    assert "Returns: dict[str, Plan]" in managers.PlanManager.get_plans.__doc__


def test_result_shapes_of_the_date_queries(with_remote):
    plans = with_remote
    found = plans.get_plans(DAY)
    assert set(found) == {"work", "local", "client"}
    assert all(type(p) is Plan for p in found.values())
    assert found["work"] is not plans.get_plans(DAY)["work"]
    assert plans.get_roles(DAY) == ["client:dev", "local:me", "work:dev"]
    assert plans.get_impacts(DAY) == ["client:ship"]
    assert plans.get_modes(DAY) == ["client:pair"]
    assert plans.get_subjects(DAY) == ["client:api"]
    assert plans.get_trackers(DAY) == {
        "work:ABC-1": "Build the thing",
        "work:ABC-2": "Fix the other thing",
        "client:CL-1": "Audit",
    }
    assert plans.get_plan_by_tracker_id("ABC-1", DAY).source == "work"
    assert plans.get_plan_by_tracker_id("work:ABC-1", DAY) is None
    assert plans.get_local_plan(DAY).roles == ["me"]

    hints = plans.get_session_hints(DAY)
    assert hints == [
        {"title": "Inbox", "role": "local:me", "subject": None, "impact": None, "mode": None, "trackers": ["work:ABC-1"]}
    ]
    assert list(hints[0]) == HINT_KEYS

    # The ledger's tracker names have no ticket key in front, so nothing maps yet.
    assert plans.get_tracker_mappings(DAY) == []


def test_tracker_mappings_and_start_data_equal_to_the_separate_calls(with_remote, ledger):
    (ledger / "plans" / "work.20250301.toml").write_text(
        'source = "work"\nvalid_from = "2025-03-01"\nroles = ["dev"]\n[trackers]\nABC-1 = "ABC-1 Build"\nmisc = "Chores"\n'
    )
    plans = with_remote
    mappings = plans.get_tracker_mappings(DAY)
    assert mappings == [
        {
            "tracker_id": "work:ABC-1",
            "tracker_name": "ABC-1 Build",
            "hint_title": "Work on work:ABC-1",
            "role": "work:abc",
            "subject": None,
            "impact": None,
            "mode": None,
        }
    ]
    assert list(mappings[0]) == MAPPING_KEYS

    data = plans.get_start_data(DAY)
    assert list(data) == ["roles", "impacts", "modes", "subjects", "trackers", "hints", "tracker_mappings"]
    assert data == {
        "roles": plans.get_roles(DAY),
        "impacts": plans.get_impacts(DAY),
        "modes": plans.get_modes(DAY),
        "subjects": plans.get_subjects(DAY),
        "trackers": plans.get_trackers(DAY),
        "hints": plans.get_session_hints(DAY),
        "tracker_mappings": plans.get_tracker_mappings(DAY),
    }


def test_a_day_without_plans(plans):
    before = dt.date(2019, 12, 31)
    assert plans.get_roles(before) == []
    assert plans.get_local_plan(before) is None
    assert plans.get_start_data(before) == {
        "roles": [],
        "impacts": [],
        "modes": [],
        "subjects": [],
        "trackers": {},
        "hints": [],
        "tracker_mappings": [],
    }


def test_the_local_plan_is_made_in_memory(plans, ledger):
    before = files_under(ledger)
    local = plans.get_local_plan_or_create(DAY)
    assert local.as_dict() == {"source": "local", "valid_from": "2025-03-07"}
    assert files_under(ledger) == before


def test_a_plan_written_is_read_back_and_selected_by_date(plans, ledger):
    plan = Plan("local", dt.date(2025, 4, 1), roles=["dev", "ops"], trackers={"a.b": "Dotted"})
    plan = plan.with_hints([{"title": "Focus", "trackers": ["local:a.b"]}])
    assert plans.write_plan(plan=plan) is None
    assert (ledger / "plans" / "local.20250401.toml").read_text() == plan.to_toml()
    assert plans.get_local_plan(dt.date(2025, 3, 31)) is None
    back = plans.get_local_plan(dt.date(2025, 4, 2))
    assert back.as_dict() == plan.as_dict()
    assert plans.get_trackers(dt.date(2025, 4, 1))["local:a.b"] == "Dotted"


def test_writing_applies_the_remote_mappings(plans, ledger):
    (ledger / "remotes" / "work.toml").write_text(REMOTE)
    plans.write_plan(Plan("work", DAY, trackers={"ABC-1": "ABC-1 Build"}))
    written = plans.get_plans(DAY)["work"]
    assert written.roles == ["abc"]
    assert written.hints == [
        {"title": "Work on work:ABC-1", "role": "work:abc", "subject": None, "impact": None, "mode": None,
         "trackers": ["work:ABC-1"]}
    ]


@pytest.mark.parametrize("source", ["", ".", "..", "../escape", "a/b", "a\\b", "a\0b"])
def test_a_hostile_source_is_refused_with_nothing_written(plans, ledger, source):
    before = files_under(ledger)
    with pytest.raises(RuntimeError, match="^Invalid plan source"):
        plans.write_plan(Plan(source, DAY))
    assert files_under(ledger) == before
    assert not (ledger / "escape.20250307.toml").exists()


def test_statistics_and_replacement(with_remote, ledger):
    plans = with_remote
    assert plans.get_field_usage_stats("role") == {"dev": 2, "me": 1}
    assert plans.get_field_usage_stats("tracker") == {"ABC-1": 1, "ABC-2": 1, "CL-1": 1}
    assert plans.replace_field_in_all_plans("role", "work:dev", "dev") == 0
    assert plans.replace_field_in_all_plans("role", "dev", "ops") == 2
    assert plans.get_roles(DAY) == ["client:ops", "local:me", "work:ops"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: p.get_roles(dt.datetime(2025, 3, 7)), ValueError, "^trailing input$"),
        (lambda p: p.get_roles("2025-03-07"), TypeError, "^argument 'date': 'str' object cannot be converted to 'PyDate'$"),
        (lambda p: p.get_plan_by_tracker_id(1, DAY), TypeError, "^argument 'tracker_id': "),
        (lambda p: p.write_plan({"source": "s", "valid_from": "2025-03-07"}), TypeError, "^argument 'plan': .*'Plan'"),
        (lambda p: p.get_field_usage_stats("roles"), RuntimeError, "^Unsupported field: roles$"),
        (lambda p: p.replace_field_in_all_plans("tracker", "a", "b"), RuntimeError, "^Unsupported field: tracker$"),
        (lambda p: p.replace_field_in_all_plans("role", None, "b"), TypeError, "^argument 'old_value': "),
        (lambda p: p.get_roles(), TypeError, "date"),
    ],
)
def test_failure_types(plans, ledger, call, exc, message):
    before = files_under(ledger)
    with pytest.raises(exc, match=message):
        call(plans)
    assert files_under(ledger) == before


def test_remote_and_plan_file_faults_raise_runtime_error_with_the_outer_message(plans, ledger):
    (ledger / "remotes" / "work.toml").write_text('id = "w"\nplugin = "p"\n[connection]\ntoken = "hunter2\n')
    path = ledger / "remotes" / "work.toml"
    for call in (plans.get_tracker_mappings, plans.get_start_data):
        with pytest.raises(RuntimeError, match=f"^Failed to parse remote config: {path}$"):
            call(DAY)
    with pytest.raises(RuntimeError, match=f"^Failed to parse remote config: {path}$"):
        plans.write_plan(Plan("work", DAY))
    (ledger / "plans" / "broken.toml").write_text("source = 1\n")
    with pytest.raises(RuntimeError, match="^invalid type: integer `1`, expected a string"):
        plans.get_field_usage_stats("role")


def test_a_replacement_that_would_overwrite_another_plan_is_refused(plans, ledger):
    (ledger / "plans" / "copy.toml").write_text('source = "work"\nvalid_from = "2020-01-01"\nroles = ["dev"]\n')
    before = {p: p.read_text() for p in (ledger / "plans").iterdir()}
    with pytest.raises(RuntimeError, match="^Cannot rewrite plan file .*copy.toml: its contents name the file "
                                           ".*work.20200101.toml, which holds another plan"):
        plans.replace_field_in_all_plans("role", "dev", "ops")
    assert {p: p.read_text() for p in (ledger / "plans").iterdir()} == before


@pytest.mark.parametrize(
    "name, source",
    [
        ("Work.20250101.toml", "work"),
        ("WORK.20250101.toml", "Work"),
        # Decomposed in the file name, composed in the contents.
        ("Cafe\u0301.20250101.toml", "Caf\u00e9"),
    ],
)
def test_replacement_rewrites_a_plan_whose_file_name_is_its_own_in_another_spelling(name, source):
    storage = FoldingStorage()
    path = f"/ledger/plans/{name}"
    storage.write_string(path, f'source = "{source}"\nvalid_from = "2025-01-01"\nroles = ["dev", "qa"]\n')
    plans = managers.PlanManager(storage)
    assert plans.replace_field_in_all_plans("role", "dev", "ops") == 1
    # The one file was rewritten in place, under the spelling it was kept with.
    assert sorted(storage.files) == ["/ledger/config.toml", path]
    assert plans.get_roles(DAY) == [f"{source}:ops", f"{source}:qa"]


def test_a_folded_name_holding_another_plan_is_still_refused():
    storage = FoldingStorage()
    storage.write_string("/ledger/plans/Work.20250101.toml", 'source = "work"\nvalid_from = "2025-01-01"\n')
    storage.write_string("/ledger/plans/copy.toml", 'source = "work"\nvalid_from = "2025-01-01"\nroles = ["dev"]\n')
    before = dict(storage.files)
    with pytest.raises(RuntimeError, match="^Cannot rewrite plan file /ledger/plans/copy.toml: its contents name the "
                                           "file /ledger/plans/work.20250101.toml, which holds another plan"):
        managers.PlanManager(storage).replace_field_in_all_plans("role", "dev", "ops")
    assert storage.files == before


@pytest.mark.parametrize("name", ["README.txt", "notes.TOML", "plan.toml.bak"])
def test_statistics_and_replacement_take_only_toml_files_whatever_the_storage_lists(name):
    storage = UnfilteredStorage()
    plans = managers.PlanManager(storage)
    plans.write_plan(Plan("local", DAY, roles=["dev"]))
    storage.write_string(f"/ledger/plans/{name}", "not a plan")
    assert plans.get_field_usage_stats("role") == {"dev": 1}
    assert plans.replace_field_in_all_plans("role", "dev", "ops") == 1
    assert storage.files[f"/ledger/plans/{name}"] == "not a plan"


def test_a_manager_over_a_python_storage_object():
    storage = DictStorage()
    plans = managers.PlanManager(storage)
    with pytest.raises(RuntimeError, match="^Failed to read plan directory: /ledger/plans$"):
        plans.get_field_usage_stats("role")
    plans.write_plan(Plan("local", DAY, roles=["dev"]))
    assert "/ledger/plans/local.20250307.toml" in storage.files
    assert plans.get_roles(DAY) == ["local:dev"]
    # Statistics and replacement list the plans through the storage object too.
    assert plans.get_field_usage_stats("role") == {"dev": 1}
    assert plans.replace_field_in_all_plans("role", "dev", "ops") == 1
    assert plans.get_roles(DAY) == ["local:ops"]
    assert ("list_files", "/ledger/plans", "*.toml") in storage.calls


def test_a_manager_over_an_unusable_storage_object_fails_only_when_used():
    plans = managers.PlanManager(object())
    with pytest.raises(RuntimeError):
        plans.get_plans(DAY)
