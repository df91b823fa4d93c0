import datetime as dt
import tomllib

import pytest

from lumo_core import models

Plan = models.Plan
DAY = dt.date(2025, 3, 7)


class LaterDate(dt.date):
    """A date subclass whose isoformat() is still a plain date text."""


def test_construction_with_defaults_and_read_only_properties():
    plan = Plan("local", DAY)
    assert plan.source == "local"
    assert plan.valid_from == DAY and type(plan.valid_from) is dt.date
    assert plan.valid_until is None
    assert (plan.roles, plan.modes, plan.impacts, plan.subjects) == ([], [], [], [])
    assert plan.trackers == {} and plan.hints == []
    assert plan.as_dict() == {"source": "local", "valid_from": "2025-03-07"}
    with pytest.raises(AttributeError):
        plan.source = "x"


def test_every_argument_by_keyword_and_the_alternative_lists_appended():
    plan = Plan(
        source="work",
        valid_from=LaterDate(2025, 1, 1),
        valid_until=dt.date(2025, 12, 31),
        roles=("dev", "dev"),
        modes=["a"],
        actions=["b", "a"],
        objectives=["ship"],
        subjects=[],
        trackers={"T-1": "One"},
    )
    assert plan.valid_from == dt.date(2025, 1, 1)
    assert plan.valid_until == dt.date(2025, 12, 31)
    assert plan.roles == ["dev", "dev"]
    assert plan.modes == ["a", "b", "a"]
    assert plan.impacts == ["ship"]
    assert plan.trackers == {"T-1": "One"}
    # Each read is a new object: changing it changes nothing.
    plan.roles.append("x")
    plan.trackers["T-2"] = "Two"
    assert plan.roles == ["dev", "dev"] and plan.trackers == {"T-1": "One"}


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"source": 1, "valid_from": DAY}, TypeError, "^argument 'source': "),
        ({"source": "s", "valid_from": "2025-03-07"}, TypeError, "^argument 'valid_from': .*PyDate"),
        ({"source": "s", "valid_from": DAY, "valid_until": "x"}, TypeError, "^argument 'valid_until': "),
        ({"source": "s", "valid_from": DAY, "roles": None}, TypeError, "^argument 'roles': "),
        ({"source": "s", "valid_from": DAY, "modes": "focus"}, TypeError, "^argument 'modes': a str cannot be taken"),
        ({"source": "s", "valid_from": DAY, "impacts": {"a"}}, TypeError, "^argument 'impacts': "),
        ({"source": "s", "valid_from": DAY, "subjects": ["a", 1]}, TypeError, "^argument 'subjects': "),
        ({"source": "s", "valid_from": DAY, "trackers": {"a": 1}}, TypeError, "^argument 'trackers': "),
        ({"source": "s", "valid_from": DAY, "trackers": [("a", "b")]}, TypeError, "^argument 'trackers': "),
        ({"source": "s", "valid_from": DAY, "actions": None}, TypeError, "^argument 'actions': "),
        ({"source": "s", "valid_from": dt.datetime(2025, 3, 7)}, ValueError, "^trailing input$"),
        ({"source": "s"}, TypeError, "valid_from"),
        ({"source": "s", "valid_from": DAY, "hints": []}, TypeError, "hints"),
    ],
)
def test_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        Plan(**kwargs)


def test_trackers_none_or_left_out_give_an_empty_dict():
    assert Plan("s", DAY, trackers=None).trackers == {}
    assert Plan("s", DAY).trackers == {}


def test_dictionary_and_toml_forms():
    plan = Plan("work", DAY, roles=["dev", "ops"], modes=["solo"], trackers={"a.b": "Dotted", "T-1": "Plain"})
    plan = plan.with_hints([{"title": "Standup", "mode": "work:solo", "trackers": ["work:T-1"]}])
    assert list(plan.as_dict()) == ["source", "valid_from", "roles", "modes", "trackers", "hints"]
    assert plan.as_dict()["hints"] == [{"title": "Standup", "mode": "work:solo", "trackers": ["work:T-1"]}]
    text = plan.to_toml()
    # The plan file's own layout: arrays of two or more items one item a line.
    assert 'roles = [\n    "dev",\n    "ops",\n]\n' in text
    assert 'modes = ["solo"]\n' in text
    parsed = tomllib.loads(text)
    assert parsed["trackers"] == {"a.b": "Dotted", "T-1": "Plain"}
    assert parsed["hints"] == [{"title": "Standup", "mode": "work:solo", "trackers": ["work:T-1"]}]
    assert Plan("s", dt.date(999, 1, 2)).to_toml() == 'source = "s"\nvalid_from = "0999-01-02"\n'


def test_hints_property_shows_every_key_while_as_dict_shows_the_set_ones():
    plan = Plan("s", DAY).with_hints([{"title": "Only a title"}, {"title": "t", "impact": None, "role": "r"}])
    assert plan.hints == [
        {"title": "Only a title", "role": None, "subject": None, "impact": None, "mode": None, "trackers": []},
        {"title": "t", "role": "r", "subject": None, "impact": None, "mode": None, "trackers": []},
    ]
    assert list(plan.hints[0]) == ["title", "role", "subject", "impact", "mode", "trackers"]
    assert plan.as_dict()["hints"] == [{"title": "Only a title"}, {"title": "t", "role": "r"}]
    assert plan.with_hints([]).hints == []
    assert plan.hints != [] and Plan("s", DAY).hints == []


def test_with_hints_ignores_other_keys_whatever_they_hold():
    looped = []
    looped.append(looped)
    hint = {"title": "t", "url": object(), "size": 2**80, "loop": looped, "action": "a", "trackers": ("T",)}
    assert Plan("s", DAY).with_hints([hint]).as_dict()["hints"] == [{"title": "t", "trackers": ["T"]}]


@pytest.mark.parametrize(
    "hints, exc, message",
    [
        ("title", TypeError, "^argument 'hints': "),
        (42, TypeError, "^argument 'hints': "),
        ([{"role": "r"}], ValueError, "^missing field `title`$"),
        ([{"title": 5}], ValueError, "^invalid type: integer `5`, expected a string$"),
        ([{"title": "t", "trackers": "T-1"}], ValueError, "expected a sequence"),
        ([{"title": "t", "trackers": ["T-1", 2]}], ValueError, "expected a string"),
        (["not a mapping"], ValueError, "expected struct SessionHint"),
        ([{"title": "t", 1: "x"}], ValueError, "^dict keys must have type str$"),
    ],
)
def test_with_hints_refusals(hints, exc, message):
    plan = Plan("s", DAY)
    with pytest.raises(exc, match=message):
        plan.with_hints(hints)


def test_from_dict_reads_leniently_except_source_and_dates():
    plan = Plan.from_dict(
        {
            "source": "work",
            "valid_from": "2025-01-01",
            "valid_until": "2025-02-01",
            "roles": [1],
            "modes": "single text",
            "actions": ["a"],
            "impacts": ["i"],
            "objectives": ["ignored"],
            "subjects": ("s",),
            "trackers": {"T": "t"},
            "hints": [{"title": "never read"}],
            "unknown": 1,
        }
    )
    assert type(plan) is Plan
    assert plan.valid_until == dt.date(2025, 2, 1)
    assert plan.roles == [] and plan.modes == ["a"] and plan.impacts == ["i"] and plan.subjects == ["s"]
    assert plan.trackers == {"T": "t"} and plan.hints == []
    assert Plan.from_dict({"source": "s", "valid_from": "2025-01-01", "trackers": ["x"]}).trackers == {}


def test_from_dict_of_as_dict_gives_every_field_but_the_hints():
    plan = Plan("w", DAY, dt.date(2026, 1, 1), ["r"], ["m"], ["i"], ["s"], {"T": "t"}).with_hints([{"title": "h"}])
    back = Plan.from_dict(plan.as_dict())
    assert back.as_dict() == {k: v for k, v in plan.as_dict().items() if k != "hints"}


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ([("source", "s")], TypeError, "^argument 'data': 'list' object cannot be converted to 'PyDict'$"),
        ({"valid_from": "2025-01-01"}, ValueError, "source"),
        ({"source": "s"}, ValueError, "valid_from"),
        ({"source": 1, "valid_from": "2025-01-01"}, TypeError, "^'int' object cannot be converted to 'PyString'$"),
        ({"source": "s", "valid_from": "2025-01-01", "valid_until": None}, TypeError, "'NoneType' object"),
        ({"source": "s", "valid_from": "2025-1"}, ValueError, "^premature end of input$"),
        ({"source": "s", "valid_from": "2025-01-01x"}, ValueError, "^trailing input$"),
        ({"source": "s", "valid_from": "2025-02-30"}, ValueError, "^input is out of range$"),
    ],
)
def test_from_dict_refusals(data, exc, message):
    with pytest.raises(exc, match=message):
        Plan.from_dict(data)


@pytest.mark.parametrize(
    "source, slug",
    [("local", "local"), ("Work Plan", "work-plan"), ("  A--B  ", "a-b"), ("Café Straße", "cafe-strasse"), ("?!", "")],
)
def test_id_is_the_slug_of_the_source(source, slug):
    plan = Plan(source, DAY)
    assert plan.id() == slug
    assert plan.source == source
    assert callable(plan.id)


def test_text_form_equality_and_class_shape():
    assert repr(Plan("local", DAY)) == 'Plan(source="local", valid_from=2025-03-07)'
    assert str(Plan('a"b\\c\n', DAY)) == 'Plan(source="a\\"b\\\\c\\n", valid_from=2025-03-07)'
    a, b = Plan("s", DAY), Plan("s", DAY)
    assert a != b and a == a
    assert {a: 1, b: 2}[a] == 1
    assert Plan.__module__ == "builtins"
    assert Plan.__text_signature__.startswith("(source, valid_from, valid_until=None, roles=...")
    assert Plan.with_hints.__doc__.startswith("with_hints(self, hints)\n\nReturn a new Plan with the given hints")
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):

        class Sub(Plan):  # noqa: F841
            pass
