"""The package's stubs as a type checker reads them: mypy --strict accepts the examples and
a typed use of every public class, and refuses a str where a datetime.date is expected,
naming that line. The typed use also runs, so the stubs describe what the module does."""

import subprocess
import sys
from pathlib import Path

import pytest

import typed_usage
from ledger_support import deadline

TESTS = Path(__file__).resolve().parent
EXAMPLES = TESTS.parents[2] / "examples"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict on the given files, as the installed package's user would: from a
    directory of its own (not the source tree), one cache shared by the runs."""
    workdir = tmp_path_factory.mktemp("mypy")

    def run(*paths):
        command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(workdir / "cache"), *map(str, paths)]
        return subprocess.run(command, cwd=workdir, capture_output=True, text=True, timeout=600)

    return run


def test_examples_and_typed_usage_pass(mypy):
    examples = sorted(EXAMPLES.glob("*.py"))
    assert examples
    result = mypy(*examples, TESTS / "typed_usage.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in" in result.stdout


def test_str_for_a_date_fails_on_its_line(mypy):
    misuse = TESTS / "typed_misuse.py"
    line = next(n for n, text in enumerate(misuse.read_text().splitlines(), 1) if "WRONG CALL" in text)
    result = mypy(misuse)
    assert result.returncode == 1, result.stdout + result.stderr
    errors = [text for text in result.stdout.splitlines() if ": error: " in text]
    assert len(errors) == 1, result.stdout
    assert errors[0].startswith(f"{misuse}:{line}: error: Argument 1 to \"read_log_raw\""), errors[0]
    assert errors[0].endswith('incompatible type "str"; expected "date"  [arg-type]'), errors[0]


def test_typed_usage_runs(tmp_path, monkeypatch):
    monkeypatch.setenv("LUMO_DIR", str(tmp_path / "ledger"))

    # It waits for a change event: the deadline ends a wait for one that never comes.
    with deadline(60, "the typed use did not finish"):
        typed_usage.exercise(tmp_path)
