"""How the benchmark programs print what they measure.

Run directly, a program prints each figure as it measures it. Run by side_by_side.py,
which names a file in LUMO_BENCH_FIGURES, it also appends each line, heading and figure
to that file as a line of JSON, so that the runs of several interpreters print as one
table with a column each.
"""

import json
import os

_RECORDS = os.environ.get("LUMO_BENCH_FIGURES")


def _record(kind, **fields):
    if _RECORDS:
        with open(_RECORDS, "a") as f:
            f.write(json.dumps({"kind": kind, **fields}) + "\n")


def line(text):
    """A line about the run: the version, the machine, the ledger measured."""
    print(text)
    _record("line", text=text)


def heading(text):
    """The title of the figures that follow."""
    print(f"\n{text}")
    _record("heading", text=text)


def figure(label, value, unit="ms", note=""):
    """One measured value; the note (a goal, say) is printed after it."""
    print(f"  {label:<58} {value:10.3f} {unit}{'  ' + note if note else ''}")
    _record("figure", label=label, value=value, unit=unit, note=note)
