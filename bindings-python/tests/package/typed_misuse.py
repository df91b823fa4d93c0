"""One deliberately wrong call for test_typing.py: a str where a datetime.date belongs.

mypy --strict must refuse this file, naming the marked line. It is never run.
"""

from lumo_core import Workspace


def raw_log_of_march_7th(ws: Workspace) -> str:
    return ws.logs.read_log_raw("2025-03-07")  # WRONG CALL: a str for the date
