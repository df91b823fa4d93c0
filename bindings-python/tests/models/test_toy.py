import datetime as dt
import os
import subprocess
import sys
from zoneinfo import ZoneInfo

import pytest

from conftest import LONDON, NEW_YORK, UTC, at


def test_word_hello_and_toy(models):
    toy = models.Toy("a")
    assert toy.word == "a" and toy.hello() == "a"
    other = toy.toy(word="b")
    assert type(other) is models.Toy and other.word == "b" and toy.word == "a"
    for call in (lambda: models.Toy(1), lambda: toy.toy(None), lambda: models.Toy(word=b"a")):
        with pytest.raises(TypeError, match="^argument 'word': "):
            call()
    with pytest.raises(TypeError):
        models.Toy()


def test_hash_prints_and_is_stable(models, capfd):
    a, b = models.Toy("same"), models.Toy("same")
    assert hash(a) == hash(b)
    assert capfd.readouterr().out == "I'm hashing!\nI'm hashing!\n"
    assert hash(models.Toy("other")) != hash(a)


def hash_in_fresh_process(word, seed):
    code = f"from lumo_core import models; import sys; sys.stderr.write(str(hash(models.Toy({word!r}))))"
    env = dict(os.environ, PYTHONHASHSEED=seed)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True).stderr


@pytest.mark.parametrize("word", ["", "a", "hello world", "abcdefgh", "x" * 100, "Straße"])
def test_hash_is_siphash13_of_word_and_ff_with_zero_keys(word):
    # With PYTHONHASHSEED=0 Python hashes bytes with SipHash-1-3 under zero keys, which
    # gives an independent reference for the same function.
    if sys.hash_info.algorithm != "siphash13":
        pytest.skip("this interpreter does not hash with SipHash-1-3")
    code = f"import sys; sys.stderr.write(str(hash({word!r}.encode() + b'\\xff')))"
    env = dict(os.environ, PYTHONHASHSEED="0")
    expected = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True).stderr
    assert hash_in_fresh_process(word, "123") == hash_in_fresh_process(word, "7") == expected


def test_comparisons(models, capfd):
    a, b, c = models.Toy("a"), models.Toy("a"), models.Toy("c")
    assert (a == b) is True and (a != b) is False and (a == c) is False and (a != c) is True
    assert capfd.readouterr().out == "I'm __eq__ing!\n" * 4
    assert (a == "a") is False and (a != "a") is True
    assert capfd.readouterr().out == ""
    for order in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
        with pytest.raises(TypeError):
            order()


@pytest.mark.parametrize(
    "when, text",
    [
        (at(LONDON, 2025, 3, 7, 9, 30), "2025-03-07 09:30:00 GMT"),
        (at(LONDON, 2025, 3, 7, 9, 30, 0, 250000), "2025-03-07 09:30:00.250 GMT"),
        (at(LONDON, 2025, 7, 1, 10, 0, 0, 250000), "2025-07-01 10:00:00.250 BST"),
        (at(ZoneInfo("Europe/Berlin"), 2025, 7, 1, 10, 0, 0, 123456), "2025-07-01 10:00:00.123456 CEST"),
        (at(NEW_YORK, 2025, 11, 2, 0, 59, 59), "2025-11-02 00:59:59 EDT"),
        (at(UTC, 2025, 1, 1, 0, 0), "2025-01-01 00:00:00 UTC"),
    ],
)
def test_do_a_datetime(models, when, text):
    assert models.Toy("w").do_a_datetime(datetime=when) == text


def test_date_time_argument_checks(models):
    toy = models.Toy("w")
    with pytest.raises(ValueError, match="^Expected timezone-aware datetime$"):
        toy.do_a_datetime(dt.datetime(2025, 3, 7, 9, 30))
    with pytest.raises(TypeError, match="^argument 'datetime': "):
        toy.do_a_datetime(dt.date(2025, 3, 7))
    with pytest.raises(TypeError, match="^argument 'datetime': "):
        toy.add_days("2025-03-07", 1)
    with pytest.raises(TypeError, match="^argument 'days': "):
        toy.add_days(at(UTC, 2025, 3, 7, 9, 0), 1.0)
    with pytest.raises(OverflowError):
        toy.add_days(at(UTC, 2025, 3, 7, 9, 0), 2**63)
    with pytest.raises(ValueError, match="^Inner error: "):
        toy.add_days(at(UTC, 2025, 3, 7, 9, 0), 10**15)


def test_add_days_moves_whole_days_of_seconds(models):
    toy = models.Toy("w")
    start = at(LONDON, 2025, 3, 29, 12, 0)
    assert toy.add_days(start, 1) == at(LONDON, 2025, 3, 30, 13, 0)
    assert toy.add_days(datetime=start, days=-1) == at(LONDON, 2025, 3, 28, 12, 0)
    assert toy.add_days(start, 0) == start


def test_docstring(models):
    assert models.Toy.__text_signature__ == "(word)"
