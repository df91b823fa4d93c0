from collections import OrderedDict
from collections.abc import Mapping
from types import MappingProxyType
from zoneinfo import ZoneInfo

import pytest

DT_KEY = "$__toml_private_datetime"


def test_timezone_only(models):
    config = models.Config.from_dict({"timezone": "Europe/London"})
    assert repr(config) == "Config(timezone=Europe/London, roles=0)"
    assert config.roles == []
    assert config.timezone == ZoneInfo("Europe/London") and isinstance(config.timezone, ZoneInfo)


def test_roles_and_their_settings(models):
    config = models.Config.from_dict(
        {
            "theme": None,  # unknown keys are ignored, whatever they hold
            "timezone": "UTC",
            "role": [
                {"name": "dev", "extra": object(), "config": {"b": 1, "a": {"z": [1, 2.5, True, "s"], "y": {}}}},
                {"name": "ops"},
            ],
        }
    )
    assert repr(config) == "Config(timezone=UTC, roles=2)"
    dev, ops = config.roles
    assert (repr(dev), dev.name, ops.name) == ("Role(name=dev)", "dev", "ops")
    assert ops.config == {}
    cfg = dev.config
    assert cfg == {"a": {"y": {}, "z": [1, 2.5, True, "s"]}, "b": 1}
    assert list(cfg["a"]) == ["y", "z"]  # nested tables list their keys in ascending order
    assert type(cfg["a"]["z"][2]) is bool and type(cfg["a"]["z"][0]) is int


def test_reads_are_fresh_copies(models):
    config = models.Config.from_dict({"timezone": "UTC", "role": [{"name": "dev", "config": {"k": [1]}}]})
    roles = config.roles
    roles.clear()
    assert len(config.roles) == 1 and config.roles is not config.roles
    cfg = config.roles[0].config
    cfg["k"].append(2)
    cfg["new"] = 1
    assert config.roles[0].config == {"k": [1]}


@pytest.mark.parametrize(
    "text",
    ["1979-05-27T07:32:00Z", "1979-05-27T00:32:00.999999-07:00", "1979-05-27T07:32:00", "1979-05-27", "07:32:00",
     "00:32:00.5"],
)
def test_datetimes_round_trip(models, text):
    config = models.Config.from_dict({"timezone": "UTC", "role": [{"name": "r", "config": {"when": {DT_KEY: text}}}]})
    shown = config.roles[0].config
    assert shown == {"when": {DT_KEY: text}}
    again = models.Config.from_dict({"timezone": "UTC", "role": [{"name": "r", "config": shown}]})
    assert again.roles[0].config == shown


class PlainMapping(Mapping):
    """A Mapping written in Python: it has __getitem__, so it also looks like a sequence."""

    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class TextKey(str):
    """Equal to another key of the same text only when it is that very object."""

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)


def test_role_collections_and_mappings_of_other_kinds(models):
    config = models.Config.from_dict(
        OrderedDict(timezone="UTC", role=({"name": "a"}, MappingProxyType({"name": "b", "config": MappingProxyType({"k": (1, 2)})})))
    )
    assert [r.name for r in config.roles] == ["a", "b"]
    assert config.roles[1].config == {"k": [1, 2]}
    frozen = models.Config.from_dict({"timezone": "UTC", "role": frozenset()})
    assert frozen.roles == []
    written = models.Config.from_dict(
        {"timezone": "UTC", "role": [PlainMapping({"name": "c", "config": PlainMapping({"k": PlainMapping({"a": 1})})})]}
    )
    assert written.roles[0].name == "c" and written.roles[0].config == {"k": {"a": 1}}


@pytest.mark.parametrize(
    "data, message",
    [
        ({}, "^missing field `timezone`$"),
        ({"timezone": "Mars/Olympus"}, "^'Mars/Olympus' is not a valid timezone$"),
        ({"timezone": "UTC\x00Mars"}, "^'UTC\x00Mars' is not a valid timezone$"),
        ({"timezone": "UTC", "role": [{"config": {}}]}, "^missing field `name`$"),
        ({"timezone": "UTC", 1: "x"}, "^dict keys must have type str$"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {1: "x"}}]}, "^dict keys must have type str$"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": None}}]}, "NoneType"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": b"x"}}]}, "bytes"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": [1, {2}]}}]}, "set"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": 2**63}}]}, "9223372036854775808"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": -(2**63) - 1}}]}, "-9223372036854775809"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": {DT_KEY: "tomorrow"}}}]}, "tomorrow"),
        ({"timezone": "UTC", "role": [{"name": "r", "config": {"k": {DT_KEY: "1979-05-27\nx = 1"}}}]}, "1979"),
        ({"timezone": "UTC", "role": [{"name": 5}]}, "'int' object"),
        ({"timezone": "UTC", "role": "dev"}, "'str' object"),
        ({"timezone": "UTC", "role": ["dev"]}, "'str' object"),
        ({"timezone": 5}, "'int' object"),
        ({"timezone": "UTC", "role": PlainMapping({"name": "r"})}, "'PlainMapping' object"),
        ({TextKey("timezone"): "UTC", TextKey("timezone"): "Europe/Paris"}, "^duplicate field `timezone`$"),
        ({"timezone": "UTC", TextKey("role"): [], TextKey("role"): []}, "^duplicate field `role`$"),
        ({"timezone": "UTC", "role": [{TextKey("name"): "a", TextKey("name"): "b"}]}, "^duplicate field `name`$"),
        ({"timezone": "UTC", "role": [{"name": "a", TextKey("config"): {}, TextKey("config"): {}}]},
         "^duplicate field `config`$"),
    ],
)
def test_refusals(models, data, message):
    with pytest.raises(ValueError, match=message):
        models.Config.from_dict(data)


def test_values_nested_too_deeply_are_refused(models):
    looped = []
    looped.append(looped)
    deep = {}
    for _ in range(300):
        deep = {"k": deep}
    for value in (looped, deep):
        with pytest.raises(ValueError, match="nested more than 256 levels"):
            models.Config.from_dict({"timezone": "UTC", "role": [{"name": "r", "config": {"k": value}}]})


def test_integer_limits(models):
    for value in (2**63 - 1, -(2**63)):
        config = models.Config.from_dict({"timezone": "UTC", "role": [{"name": "r", "config": {"k": value}}]})
        assert config.roles[0].config == {"k": value}


def test_argument_must_be_a_dict(models):
    with pytest.raises(TypeError, match="^argument 'dict': "):
        models.Config.from_dict([("timezone", "UTC")])
    with pytest.raises(TypeError, match="^argument 'dict': "):
        models.Config.from_dict(MappingProxyType({"timezone": "UTC"}))


def test_no_constructors(models):
    with pytest.raises(TypeError):
        models.Config()
    with pytest.raises(TypeError):
        models.Role()


def test_from_dict_is_a_class_method(models):
    import inspect

    assert isinstance(inspect.getattr_static(models.Config, "from_dict"), classmethod)
    assert models.Config.from_dict.__doc__ == "from_dict(cls, dict)"
    with pytest.raises(TypeError, match="^argument 'dict': "):
        models.Config.from_dict([("timezone", "UTC")])
