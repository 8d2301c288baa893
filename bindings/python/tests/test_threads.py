"""The threading promises: Ctrl-C, interpreter exit, and recordings owned by several threads."""
import threading
import time

import pytest

import pell_recording
from conftest import run_child


def test_ctrl_c_in_a_for_loop_stops_the_recording_cleanly():
    code, out, err = run_child("""
import pell_recording
rec = pell_recording.record(device="tone")
try:
    for frame in rec:
        print("frame", flush=True)
except KeyboardInterrupt:
    print("interrupted", rec.ended, flush=True)
# The module is free again at once.
with pell_recording.record(device="tone", duration=0.1) as again:
    print("again", sum(f.samples for f in again), flush=True)
""", interrupt_after_line="frame")
    assert code == 0, err
    assert "interrupted True" in out and "again 1600" in out, out


def test_ctrl_c_while_waiting_for_a_frame_that_never_comes_ends_the_wait(tmp_path):
    # A device that delivers nothing for a long time: the wait must still see the signal.
    code, out, err = run_child("""
import pell_recording
rec = pell_recording.record(device="tone:silence?speed=0.001")
print("waiting", flush=True)
try:
    next(iter(rec))
except KeyboardInterrupt:
    print("interrupted", rec.ended, flush=True)
""", interrupt_after_line="waiting", interrupt_delay=0.3, timeout=10)
    assert code == 0, err
    assert "interrupted True" in out, out


EXITS = {
    "falls off the end with a recording open": """
rec = pell_recording.record(device="tone", on_report=lambda r: print("report", type(r).__name__, flush=True))
frames = iter(rec)
next(frames)
print("exiting", flush=True)
""",
    "sys.exit while a daemon thread iterates": """
import sys, threading
rec = pell_recording.record(device="tone", on_report=lambda r: print("report", type(r).__name__, flush=True))
started = threading.Event()
def read():
    for frame in rec:
        started.set()
threading.Thread(target=read, daemon=True).start()
started.wait()
print("exiting", flush=True)
sys.exit(0)
""",
    "an exception ends the program inside a with block": """
with pell_recording.record(device="tone") as rec:
    frames = iter(rec)
    next(frames)
    print("exiting", flush=True)
    raise SystemExit(0)
""",
}


@pytest.mark.parametrize("program", EXITS.values(), ids=EXITS.keys())
def test_interpreter_exit_while_recording_stops_it_and_nothing_runs_afterwards(program):
    # PELL_LOG shows the module's log lines: its stop line is the evidence of the stop at exit.
    code, out, err = run_child("import pell_recording\n" + program, timeout=10, env={"PELL_LOG": "1"})
    assert code == 0 and not any(w in err for w in ("Traceback", "Fatal", "terminate", "Exception ignored")), err
    assert "停止音频采集" in err, err
    # The last thing the program says is its own: no report of the recording comes after it.
    assert out.rstrip().endswith("exiting"), out


def test_several_threads_each_own_a_recording_one_at_a_time():
    results, errors = [], []

    def own_three_recordings():
        try:
            done = 0
            while done < 3:
                try:
                    rec = pell_recording.record(device="tone:sine?speed=4")
                except pell_recording.RecordingBusyError:
                    time.sleep(0.001)
                    continue
                with rec:
                    frames = [f for _, f in zip(range(3), rec)]
                results.append([f.position for f in frames])
                done += 1
        except Exception as e:  # noqa: BLE001  (reported below, with the thread's name)
            errors.append(e)
    threads = [threading.Thread(target=own_three_recordings) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors and len(results) == 12
    # Each recording's frames were its own, from its start on.
    assert all(positions == [0, 640, 1280] for positions in results), results
