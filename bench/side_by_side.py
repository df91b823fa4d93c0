"""Runs a benchmark program once with each interpreter given, one after the other, and
prints its figures as one table, with a column per interpreter:

    python side_by_side.py PROGRAM PYTHON [PYTHON ...]

Each PYTHON must have lumo_core installed. A line about the run (the cores, the ledger) is
printed once where every run printed it alike, else once per interpreter. The runs come
one after the other, so a busy moment of a shared machine falls on one column only: read
a difference between columns against the spread from run to run.
"""

import json
import os
import subprocess
import sys
import tempfile


def run(program, python):
    """The records of one run of the program with python, and that interpreter's version."""
    version = subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True, check=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="lumo-side-by-side-") as tmp:
        records = os.path.join(tmp, "figures.jsonl")
        done = subprocess.run([python, program], capture_output=True, text=True,
                              env={**os.environ, "LUMO_BENCH_FIGURES": records})
        if done.returncode != 0:
            sys.exit(f"{os.path.basename(program)} failed on CPython {version}:\n{done.stdout}{done.stderr}")
        with open(records) as f:
            return version, [json.loads(text) for text in f]


def print_table(versions, runs):
    """Prints the runs' records side by side; every run of one program gives the same
    sequence of headings and figure labels."""
    width = 14  # of a value; its unit follows in 4 more columns
    print(f"{'':<60}" + "".join(f"{'CPython ' + v:>{width}}    " for v in versions))
    for records in zip(*runs):
        first = records[0]
        if any((r["kind"], r.get("label")) != (first["kind"], first.get("label")) for r in records):
            sys.exit("the runs printed different figures: " + json.dumps(records))
        if first["kind"] == "heading":
            print(f"\n{first['text']}")
        elif first["kind"] == "line":
            texts = [r["text"] for r in records]
            if len(set(texts)) == 1:
                print(texts[0])
            else:
                for version, text in zip(versions, texts):
                    print(f"{text}  (CPython {version})")
        else:
            values = "".join(f"{r['value']:>{width}.3f} {r['unit']:<3}" for r in records)
            note = f"  {first['note']}" if first["note"] else ""
            print(f"  {first['label']:<58}{values}{note}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program, pythons = sys.argv[1], sys.argv[2:]
    versions, runs = zip(*(run(program, python) for python in pythons))
    print_table(versions, runs)


if __name__ == "__main__":
    main()
