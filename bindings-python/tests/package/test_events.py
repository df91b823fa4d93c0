"""Change events of a watched ledger, caused by plain file operations and by the module.

Waits are generous (a loaded machine stretches everything) and every wait has a limit:
next() checks signals while it waits, so an alarm ends a wait that finds nothing. Event
sequences are compared in order; a repeat of an event already seen is passed over where
a file written in several steps gives a trailing event after the repeat window, or where
timing could stretch one change past it.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import lumo_core
from ledger_support import deadline, ledger, run_isolated, ws  # noqa: F401
from lumo_core import EventStream, LumoEvent, start_watching

WAIT = 20.0  # seconds before a missing event fails a test
LOG, PLAN = "log_changed", "plan_changed"


def settle():
    """Lets the repeat window of every path seen so far pass, with the trailing event of
    changes held in it and the window that event opens."""
    time.sleep(0.5)


class Events:
    def __init__(self, stream):
        self.stream = stream
        self.seen = []

    def next(self, limit=WAIT):
        with deadline(limit):
            event = next(self.stream)
        assert isinstance(event, LumoEvent)
        return event.event_type, event.path

    def expect(self, *expected, strict=False):
        for want in expected:
            got = self.next()
            while not strict and got != want and got in self.seen:
                got = self.next()
            assert got == want, f"got {got}, expected {want}"
            self.seen.append(got)


@pytest.fixture
def base(tmp_path):
    """A ledger directory with logs and plans, by its canonical path (as events show it)."""
    root = tmp_path / "ledger"
    (root / "logs").mkdir(parents=True)
    (root / "plans").mkdir()
    return root.resolve()


def test_plain_file_operations_each_give_their_event(base):
    events = Events(start_watching(str(base)))
    log = base / "logs" / "2025-03-07.toml"
    renamed = base / "logs" / "2025-03-08.toml"
    plan = base / "plans" / "work.20250101.toml"

    log.write_text('date = "2025-03-07"\n')  # created
    events.expect((LOG, str(log)))
    settle()
    with open(log, "a") as f:  # changed
        f.write("# more\n")
    events.expect((LOG, str(log)))
    settle()

    log.rename(renamed)  # renamed: one event, for the old name
    (base / "logs" / "notes.txt").write_text("not a log")
    (base / "logs" / "sub").mkdir()
    (base / "logs" / "sub" / "deep.toml").write_text("")
    (base / "config.toml").write_text("")
    plan.write_text('source = "work"\n')
    events.expect((LOG, str(log)), (PLAN, str(plan)))
    settle()

    renamed.unlink()  # removed
    plan.unlink()
    events.expect((LOG, str(renamed)), (PLAN, str(plan)))


def test_a_burst_of_writes_inside_the_window_is_one_event_and_one_after_it(base):
    events = Events(start_watching(str(base)))
    path = base / "logs" / "burst.toml"
    marker = base / "plans" / "marker.toml"
    started = time.monotonic()
    for n in range(20):
        path.write_text(f"version {n}\n")
    burst = time.monotonic() - started
    marker.write_text("")
    assert events.next() == (LOG, str(path))
    rest = []
    while (got := events.next()) != (PLAN, str(marker)):
        rest.append(got)
    # Forty changes of one file (each write creates or truncates, then writes): only a
    # machine that stretched the burst past the window may show the file again before
    # the marker.
    assert set(rest) <= {(LOG, str(path))}
    if burst < 0.05:
        assert rest == []
    if rest == []:
        # Every change after the first was held back: they give one event once the
        # window has passed, and that is all.
        assert events.next() == (LOG, str(path))
        if burst < 0.05:
            later = []
            with pytest.raises(TimeoutError):
                with deadline(0.7):
                    while True:
                        later.append(events.next())
            assert (LOG, str(path)) not in later


def test_a_write_through_the_module_is_one_change(ws, ledger):
    base = ledger.resolve()
    events = Events(start_watching(str(base)))
    ws.logs.start_session(title="watched")
    (base / "plans" / "marker.toml").write_text("")
    today = base / "logs" / f"{ws.today().isoformat()}.toml"
    # The temporary file of the write is never reported, and its rename is one change.
    events.expect((LOG, str(today)), (PLAN, str(base / "plans" / "marker.toml")), strict=True)


def test_streams_of_one_directory_each_get_every_event(base):
    first, second = Events(start_watching(str(base))), Events(start_watching(str(base)))
    path = base / "plans" / "p.toml"
    path.write_text("")
    for events in (first, second):
        events.expect((PLAN, str(path)))
    del second
    settle()
    (base / "logs" / "after.toml").write_text("")
    first.expect((LOG, str(base / "logs" / "after.toml")))


def test_a_follower_ends_on_the_session_started_just_after_a_stop(ws, ledger):
    base = ledger.resolve()
    stream = start_watching(str(base))
    logs = ws.logs
    today = str(base / "logs" / f"{ws.today().isoformat()}.toml")

    def next_change(failure="nothing"):
        with deadline(WAIT, failure):
            event = next(stream)
        assert (event.event_type, event.path) == (LOG, today)

    def active():  # what a follower shows: it reads the day again on each event
        return [s.title for s in logs.get_log(ws.today()).active_sessions()]

    logs.start_session(title="first")
    next_change()
    settle()
    # Switching tasks: a stop, then a start 50 ms later.
    logs.stop_all_active_sessions()
    stopped = time.monotonic()
    next_change()
    assert active() == []
    time.sleep(max(0.0, stopped + 0.05 - time.monotonic()))
    logs.start_session(title="second")
    shown = []
    while shown != ["second"]:
        next_change(failure="no event showing the new session")
        shown = active()


def test_a_stream_keeps_a_directory_it_shared_with_a_dropped_stream(tmp_path):
    base = tmp_path / "ledger"
    (base / "logs").mkdir(parents=True)
    base = base.resolve()
    first = Events(start_watching(str(base)))  # before plans/ exists
    (base / "plans").mkdir()
    second = Events(start_watching(str(base)))  # watches plans/
    plan = base / "plans" / "a.toml"
    plan.write_text("")
    for events in (first, second):
        events.expect((PLAN, str(plan)))
    del second, events
    start_watching(str(tmp_path / "elsewhere"))  # a registration drops what nobody holds
    later = base / "plans" / "b.toml"
    later.write_text("")
    first.expect((PLAN, str(later)))


def test_close_changes_nothing(base):
    stream = start_watching(str(base))
    assert iter(stream) is stream
    assert stream.close() is None
    (base / "logs" / "a.toml").write_text("")
    with deadline(WAIT):
        event = next(stream)
    assert (event.event_type, event.path) == (LOG, str(base / "logs" / "a.toml"))


def test_a_directory_missing_at_start_stays_unwatched(tmp_path):
    late = tmp_path / "late"
    stream = start_watching(str(late))
    (late / "logs").mkdir(parents=True)
    (late / "logs" / "a.toml").write_text("")
    with pytest.raises(TimeoutError):
        with deadline(0.7):
            next(stream)


def test_home_is_expanded_once(tmp_path, monkeypatch):
    home = tmp_path / "home"
    for sub in ("logs", ".lumo/logs"):
        (home / sub).mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    ledger_events, home_events = Events(start_watching("~/.lumo")), Events(start_watching("~"))
    (home / ".lumo" / "logs" / "a.toml").write_text("")
    (home / "logs" / "b.toml").write_text("")
    ledger_events.expect((LOG, str(home.resolve() / ".lumo" / "logs" / "a.toml")))
    home_events.expect((LOG, str(home.resolve() / "logs" / "b.toml")))


def test_a_slow_reader_is_told_it_lagged_and_goes_on_with_the_oldest_kept(base):
    slow = start_watching(str(base))
    fast = start_watching(str(base))
    paths = [str(base / "logs" / f"f{n:03}.toml") for n in range(300)]
    last = (LOG, paths[-1])
    reached = threading.Event()

    def follow():
        # Takes events as they come; a lag of its own only restarts the loop.
        while not reached.is_set():
            for event in fast:
                if (event.event_type, event.path) == last:
                    reached.set()
                    return

    threading.Thread(target=follow, daemon=True).start()
    for path in paths:
        with open(path, "w") as f:
            f.write("x")
    assert reached.wait(60), "the watcher did not pass the last change on"

    # Every change reached the slow stream's channel while nobody took them.
    with pytest.raises(StopIteration, match=r"^Event stream lagged \(too slow consuming events\)$"):
        next(slow)
    kept = []
    with deadline(WAIT):
        for event in slow:  # a new loop over the same stream
            kept.append(event.path)
            if (event.event_type, event.path) == last:
                break
    assert 0 < len(kept) <= 128
    assert kept == sorted(kept) and set(kept) <= set(paths[300 - 128:])


def test_classes():
    for cls in (LumoEvent, EventStream):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.__module__ == "builtins" and "__dict__" not in dir(cls)
    assert LumoEvent.__doc__ == "Python-facing event type."
    assert EventStream.__doc__ == (
        "Python-facing event stream iterator.\n\n"
        "This type implements Python's iterator protocol and yields LumoEvent objects\n"
        "when log or plan files change in the watched directory.")
    assert EventStream.close.__doc__ == "close(self)\n\nClose the event stream."
    assert LumoEvent.event_type.__doc__ == "" and LumoEvent.path.__doc__ == ""
    assert start_watching.__doc__.startswith(
        'start_watching(path)\n\nStart watching a lumo repository for changes.\n\nArgs:\n'
        '    path: Path to the lumo repository root (e.g., "~/.lumo")\n')
    assert '    ...     print(f"Got event: {event}")' in start_watching.__doc__
    with pytest.raises(TypeError, match="^argument 'path': "):
        start_watching(5)
    with pytest.raises(TypeError):
        start_watching()


def test_event_attributes(base):
    stream = start_watching(path=str(base))
    (base / "plans" / "it's.toml").write_text("")
    with deadline(WAIT):
        event = next(stream)
    assert (event.event_type, event.path) == (PLAN, str(base / "plans" / "it's.toml"))
    assert str(event) == repr(event) == f"LumoEvent(type='plan_changed', path='{base}/plans/it's.toml')"
    for name in ("event_type", "path"):
        with pytest.raises(AttributeError):
            setattr(event, name, "x")


def test_waiting_from_inside_a_manager_call_fails_at_once(ledger):
    from ledger_support import DictStorage

    stream = start_watching(str(ledger))
    errors = []

    class WaitsForEvents(DictStorage):
        def list_files(self, dir, pattern):
            try:
                with deadline(WAIT):
                    next(stream)
            except BaseException as e:
                errors.append((type(e), str(e)))
                raise
            return []

    logs = lumo_core.Workspace(WaitsForEvents()).logs
    with pytest.raises(ValueError):
        logs.list_log_dates()
    [(kind, text)] = errors
    assert kind is RuntimeError and "Cannot block on the runtime from inside the runtime" in text
    # Refused before it took the stream: it is free for the next use.
    assert iter(stream) is stream


def run_script(script, *args):
    """The words a script printed, run in a fresh interpreter with args in sys.argv."""
    return run_isolated(script, *args).split()


def test_a_waiting_stream_lets_other_threads_run_and_is_not_shared(base):
    # In a process of its own: a wait that kept the interpreter lock would hang it.
    out = run_script(
        """
        import os, sys, threading, time, lumo_core
        base = sys.argv[1]
        stream = lumo_core.start_watching(base)
        got = []
        waiter = threading.Thread(target=lambda: got.append(next(stream)), daemon=True)
        waiter.start()
        while True:  # this thread runs while the other waits
            try:
                iter(stream)
            except RuntimeError as e:
                print(str(e).replace(" ", "_"))
                break
            time.sleep(0.01)
        for call in (lambda: next(stream), stream.close):
            try:
                call()
            except RuntimeError as e:
                print(str(e).replace(" ", "_"))
        ticks, start = 0, time.monotonic()
        while time.monotonic() - start < 0.3:
            ticks += 1
        print(ticks > 1000)
        open(os.path.join(base, "logs", "a.toml"), "w").close()
        waiter.join(30)
        print(got[0].path == os.path.join(base, "logs", "a.toml") if got else "no-event")
        print(iter(stream) is stream, stream.close())  # free again
        """,
        base,
    )
    assert out == ["Already_mutably_borrowed", "Already_borrowed", "Already_borrowed", "True", "True", "True", "None"]


def test_ctrl_c_interrupts_a_waiting_next(base):
    out = run_script(
        """
        import os, signal, sys, threading, time, lumo_core
        base = sys.argv[1]
        stream = lumo_core.start_watching(base)
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.5, interrupt).start()
        try:
            next(stream)
            print("not-interrupted")
        except KeyboardInterrupt:
            print(time.monotonic() - sent[0] < 2.0)  # noticed within a slice, give or take a busy machine
        # The stream was released on the way out and still delivers.
        open(os.path.join(base, "logs", "b.toml"), "w").close()
        print(next(stream).path == os.path.join(base, "logs", "b.toml"))
        """,
        base,
    )
    assert out == ["True", "True"]


def test_a_forked_child_watches_on_its_own(base):
    # The watcher's reading thread does not survive a fork: the child starts its own.
    out = run_script(
        """
        import os, signal, sys, lumo_core
        base = sys.argv[1]
        def give_up(signum, frame):
            raise TimeoutError
        signal.signal(signal.SIGALRM, give_up)
        parent_stream = lumo_core.start_watching(base)
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            try:
                stream = lumo_core.start_watching(base)
                open(os.path.join(base, "logs", "child.toml"), "w").close()
                print("child", os.path.basename(next(stream).path), flush=True)
            except TimeoutError:
                print("child no-event", flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        # The parent's watcher goes on as before.
        signal.alarm(20)
        open(os.path.join(base, "logs", "parent.toml"), "w").close()
        seen = set()
        while "parent.toml" not in seen:
            seen.add(os.path.basename(next(parent_stream).path))
        print("parent", *sorted(seen))
        """,
        base,
    )
    assert out == ["child", "child.toml", "parent", "child.toml", "parent.toml"]


def test_a_refused_watch_is_an_error():
    # The directory must be open to the unprivileged user the check runs as.
    base = tempfile.mkdtemp(prefix="lumo-watch-")
    logs = os.path.join(base, "logs")
    try:
        os.chmod(base, 0o755)
        os.mkdir(logs)
        os.chmod(logs, 0)  # a directory the user may not read cannot be watched
        out = run_script(
            """
            import os, sys, lumo_core
            if os.geteuid() == 0:  # root reads everything: become an ordinary user first
                os.setgid(65534)
                os.setuid(65534)
            try:
                lumo_core.start_watching(sys.argv[1])
                print("watched")
            except RuntimeError as e:
                print(str(e).replace(" ", "_"))
            """,
            base,
        )
        assert out == [f"Failed_to_watch_logs_directory_{logs}:_Permission_denied"]
    finally:
        os.chmod(logs, 0o755)
        os.rmdir(logs)
        os.rmdir(base)


def test_exit_while_a_daemon_thread_waits(base):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import sys, threading, time, lumo_core
            stream = lumo_core.start_watching(sys.argv[1])
            threading.Thread(target=lambda: next(stream), daemon=True).start()
            time.sleep(0.3)
            print("bye")
            """), str(base)],
        capture_output=True, text=True, timeout=60)
    # A clean exit: no abort as the thread is stopped, and no leak report for its stream.
    assert (done.returncode, done.stdout, done.stderr) == (0, "bye\n", "")
