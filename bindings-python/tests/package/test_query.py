import datetime as dt

import pytest

import lumo_core
from conftest import LONDON, NEW_YORK, at
from ledger_support import ZONE, ZONE_NAME, ledger, ws  # noqa: F401
from lumo_core import Filter, query_sessions

D1, D2, D3 = dt.date(2025, 3, 6), dt.date(2025, 3, 7), dt.date(2025, 3, 8)


@pytest.mark.parametrize(
    "text, field, operator, value",
    [
        ("role=engineer", "role", "=", "engineer"),
        ("  Alias ~ Weekly Sync ", "title", "~", "Weekly Sync"),
        ("objective!=x", "impact", "!=", "x"),
        ("ACTION=deep", "mode", "=", "deep"),
        ("\u3000Subject\u00a0=\u2003Física\u2029", "subject", "=", "Física"),
        ("role=", "role", "=", ""),
        ("role=a=b", "role", "=", "a=b"),
        ("note!=a~b=c", "note", "!=", "a~b=c"),
    ],
)
def test_parse(text, field, operator, value):
    f = Filter.parse(text)
    assert (f.field(), f.operator(), f.value()) == (field, operator, value)
    assert repr(f) == f"Filter(field='{field}', operator='{operator}', value='{value}')"


@pytest.mark.parametrize(
    "text, message",
    [
        ("engineer", "Invalid filter format: engineer"),
        (" no operator ", "Invalid filter format:  no operator "),
        ("=x", "Invalid field: "),
        ("colour=red", "Invalid field: colour"),
        (" Colour = red", "Invalid field: Colour"),
        ("title=a!=b", "Invalid field: title=a"),  # "!=" is sought before "="
        ("note~a=b", "Invalid field: note~a"),  # "=" is sought before "~"
    ],
)
def test_parse_refusals(text, message):
    with pytest.raises(ValueError) as err:
        Filter.parse(text)
    assert str(err.value) == message


def test_filter_class():
    assert Filter.parse(filter_str="mode~x").field() == "mode"
    with pytest.raises(TypeError, match="^argument 'filter_str': "):
        Filter.parse(5)
    with pytest.raises(TypeError):
        Filter()
    with pytest.raises(TypeError):
        type("Sub", (Filter,), {})
    assert Filter.__module__ == "builtins" and "__dict__" not in dir(Filter)
    f = Filter.parse("role=x")
    with pytest.raises(AttributeError):
        f.extra = 1
    assert Filter.parse.__doc__.startswith("parse(filter_str)\n\nParse a filter from a string\n\nFormat: key=value")
    assert Filter.parse.__doc__.endswith('  - "role=engineer"\n  - "impact~planning"\n  - "note!=standup"')
    assert Filter.field.__doc__.endswith("Get the field name")
    assert Filter.operator.__doc__.endswith("Get the operator")
    assert Filter.value.__doc__.endswith("Get the filter value")


def session(models, day, start, end=None, zone=LONDON, end_zone=None, **fields):
    s = at(zone, day.year, day.month, day.day, *start)
    e = None
    if end is not None:
        end_day = end[3] if len(end) > 3 else day
        e = at(end_zone or zone, end_day.year, end_day.month, end_day.day, *end[:3])
    return models.Session(s, end=e, **fields)


@pytest.fixture
def logs(models):
    def make(day, *sessions):
        return models.Log(day, "Europe/London", list(sessions))

    return [
        make(
            D1,
            session(models, D1, (9, 0, 0), (9, 30, 0), title="Review PR", role="work:dev", mode="focus"),
            session(models, D1, (10, 0, 0), (10, 15, 0), title="Standup", role="work:lead", mode="meeting"),
            # across midnight: counted in full with the log it belongs to
            session(models, D1, (23, 30, 0), (0, 45, 0, D2), title="Late fix", role="work:dev", mode="focus"),
        ),
        make(
            D2,
            session(models, D2, (9, 0, 0), (9, 1, 30), title="Weekly sync", role="work:dev", mode="meeting"),
            session(models, D2, (11, 0, 0), None, title="Open work", role="work:dev", mode="focus"),
            session(models, D2, (12, 0, 0), (11, 0, 0), title="Backwards", role="work:dev", mode="focus"),
            session(models, D2, (13, 0, 0), (13, 0, 0), title="Blink", role="home:chores", mode="focus"),
            session(models, D2, (14, 0, 0), (15, 0, 0), title="No role", mode="focus"),
            # ends in another zone: instants are subtracted, not wall-clock readings
            session(models, D2, (16, 0, 0), (16, 20, 0), end_zone=NEW_YORK, title="Call", role="work:lead",
                    mode="meeting"),
        ),
        make(D3, session(models, D3, (10, 0, 0), (12, 0, 0), title="Weekend", role="work:dev", mode="focus")),
    ]


def test_no_filters_sum_every_closed_session(logs):
    minutes = (30 + 15 + 75) + (60 + 5 * 60 + 20) + 120
    assert query_sessions(logs, [], None, None) == {(): minutes * 60 + 90}


def test_grouped_by_the_sessions_own_values(logs):
    result = query_sessions(logs, [Filter.parse("role~WORK:"), Filter.parse("mode~")], None, None)
    assert result == {
        ("work:dev", "focus"): (30 + 75 + 120) * 60,
        ("work:dev", "meeting"): 90,
        ("work:lead", "meeting"): (15 + 320) * 60,
    }
    assert all(type(k) is tuple and all(type(t) is str for t in k) for k in result)
    assert all(type(v) is int for v in result.values())


@pytest.mark.parametrize(
    "filters, from_date, to_date, expected",
    [
        (["title~SYNC"], None, None, {("Weekly sync",): 90}),
        (["title=weekly sync"], None, None, {}),
        (["role!=work:dev"], D2, D2, {("home:chores",): 0, ("work:lead",): 320 * 60}),
        (["title~"], D2, D2, {("Weekly sync",): 90, ("Blink",): 0, ("No role",): 3600, ("Call",): 320 * 60}),
        (["role=work:lead", "role~lead"], D1, D1, {("work:lead", "work:lead"): 15 * 60}),
        (["title~", "role=work:dev", "mode!=focus"], None, None, {("Weekly sync", "work:dev", "meeting"): 90}),
        (["mode=focus"], D3, None, {("focus",): 7200}),
        (["mode=focus"], None, D1, {("focus",): (30 + 75) * 60}),
        (["mode=focus"], D3, D1, {}),
    ],
)
def test_filters_and_date_bounds(logs, filters, from_date, to_date, expected):
    assert query_sessions(logs, [Filter.parse(f) for f in filters], from_date, to_date) == expected


def test_sub_seconds_add_up_before_the_cut(models):
    start = at(LONDON, 2025, 3, 7, 9, 0)
    half = models.Session(start, end=start + dt.timedelta(seconds=90, microseconds=500_000))
    log = models.Log(D2, "Europe/London", [half])
    assert query_sessions([log], [], None, None) == {(): 90}
    assert query_sessions((log, log), [], None, None) == {(): 181}
    only_open = models.Log(D2, "Europe/London", [models.Session(start)])
    assert query_sessions([only_open], [], None, None) == {}


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("not logs", [], None, None), TypeError, "^argument 'logs': a str cannot be taken as a list"),
        ((None, [], None, None), TypeError, "^argument 'logs': "),
        (("LOG", [], None, None), TypeError, "^argument 'logs': "),
        (([1], [], None, None), TypeError, "^argument 'logs': "),
        (([], "role=x", None, None), TypeError, "^argument 'filters': a str cannot be taken as a list"),
        (([], ["role=x"], None, None), TypeError, "^argument 'filters': "),
        (([], [], "2025-03-07", None), TypeError, "^argument 'from_date': "),
        (([], [], None, 20250307), TypeError, "^argument 'to_date': "),
        (([], [], dt.datetime(2025, 3, 7, 9, 0), None), ValueError, "^trailing input$"),
    ],
)
def test_argument_refusals(models, args, exc, message):
    log = models.Log(D2, "Europe/London")
    args = tuple(log if a == "LOG" else a for a in args)
    with pytest.raises(exc, match=message):
        query_sessions(*args)


def test_query_signature_and_doc(logs):
    assert query_sessions(logs=logs, filters=(), from_date=D3, to_date=D3) == {(): 7200}
    with pytest.raises(TypeError):
        query_sessions(logs, [], None)  # every argument is required
    assert query_sessions.__doc__.startswith("query_sessions(logs, filters, from_date, to_date)\n\n")
    assert query_sessions.__doc__.endswith(
        "    Dictionary where keys are tuples of filter field values and values are durations in seconds")


def test_logs_read_from_the_ledger(ws):
    day = dt.date(2025, 1, 1)
    for n in range(3):
        d = day + dt.timedelta(days=n)
        start = at(ZONE, d.year, d.month, d.day, 9, 0)
        log = lumo_core.models.Log(d, ZONE_NAME, [
            lumo_core.models.Session(start, title="Dev", role="work:dev", end=start + dt.timedelta(hours=2)),
            lumo_core.models.Session(start, title="Meet", role="work:lead", end=start + dt.timedelta(minutes=30)),
        ])
        ws.logs.write_log(log, {})
    result = query_sessions(ws.logs.list_logs(), [Filter.parse("role~dev")], None, None)
    assert result == {("work:dev",): 3 * 2 * 3600}
