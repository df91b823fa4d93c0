"""Runs a benchmark program with each interpreter given, in turns, and prints its figures
as one table, with a column per interpreter:

    python side_by_side.py [--rounds N] PROGRAM PYTHON [PYTHON ...]

Each PYTHON must have lumo_core installed. The program runs N times (3 by default) with
each interpreter, the interpreters taking turns, in reverse order every other round
(A B, B A, A B, ...), so that a busy spell of a shared machine falls on every column
alike. Each figure is the median of its N runs, followed by the half-width of their range
as a share of the median (the run-to-run spread, against which to read a difference
between columns). A line about the run (the cores, the ledger) is printed once where every
interpreter printed it alike, else once per interpreter.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def version_of(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                          capture_output=True, text=True, check=True).stdout.strip()


def run(program, python, version):
    """The records of one run of the program with python."""
    with tempfile.TemporaryDirectory(prefix="lumo-side-by-side-") as tmp:
        records = os.path.join(tmp, "figures.jsonl")
        done = subprocess.run([python, program], capture_output=True, text=True,
                              env={**os.environ, "LUMO_BENCH_FIGURES": records})
        if done.returncode != 0:
            sys.exit(f"{os.path.basename(program)} failed on CPython {version}:\n{done.stdout}{done.stderr}")
        with open(records) as f:
            return [json.loads(text) for text in f]


def merge(runs):
    """One interpreter's runs as one: its first run's records, each figure's value the
    median of the runs, with their spread."""
    merged = []
    for records in zip(*runs):
        record = dict(records[0])
        if record["kind"] == "figure":
            values = [r["value"] for r in records]
            record["value"] = statistics.median(values)
            middle = abs(record["value"])
            record["spread"] = (max(values) - min(values)) / 2 / middle if middle else 0.0
        merged.append(record)
    return merged


def print_table(versions, columns):
    """Prints the interpreters' records side by side; every run of one program gives the
    same sequence of headings and figure labels."""
    width = 14  # of a value; its unit and spread follow in 10 more columns
    print(f"{'':<60}" + "".join(f"{'CPython ' + v:>{width}}{'':10}" for v in versions).rstrip())
    for records in zip(*columns):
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
            values = "".join(f"{r['value']:>{width}.3f} {r['unit']:<3} {'±' + format(r['spread'], '.0%'):<5}"
                             for r in records)
            note = f"  {first['note']}" if first["note"] else ""
            print(f"  {first['label']:<58}{values}{note}".rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("program")
    parser.add_argument("pythons", nargs="+")
    args = parser.parse_args()
    versions = [version_of(python) for python in args.pythons]
    runs = {python: [] for python in args.pythons}
    order = list(zip(args.pythons, versions))
    for round_ in range(args.rounds):
        for python, version in (order if round_ % 2 == 0 else order[::-1]):
            runs[python].append(run(args.program, python, version))
    print(f"(each figure: the median of {args.rounds} runs per interpreter, taken in turns, ± half their range)")
    print_table(versions, [merge(runs[python]) for python in args.pythons])


if __name__ == "__main__":
    main()
