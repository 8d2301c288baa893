"""Recording through the package: frames, their positions and times, reports, endings, errors."""
import array
import asyncio
import sys
import time

import pytest

import pell_recording
from pell_recording import EndReport, PellRecordingError, StartReport

FAST_TONE = "tone:sine?speed=0"  # as fast as the engine takes it


def test_a_duration_gives_exactly_its_samples_as_bytes_frames_with_exact_positions_and_capture_times():
    with pell_recording.record(device="tone", duration=0.5) as rec:
        frames = list(rec)
    assert sum(f.samples for f in frames) == 8000
    assert all(isinstance(f, bytes) and len(f) == 2 * f.samples for f in frames)
    positions = [f.position for f in frames]
    assert positions == [sum(f.samples for f in frames[:i]) for i in range(len(frames))]
    times = [f.captured_at for f in frames]
    assert all(t is not None and 0 < t <= time.monotonic() for t in times)
    spacing = [b - a for a, b in zip(times, times[1:])]
    assert all(abs(s - frames[0].samples / 16000) < 0.002 for s in spacing[:-1]), spacing
    assert rec.start_report.sample_rate == 48000 and rec.start_report.device.requested == "tone"
    assert rec.record_id == rec.start_report.record_id and rec.record_id.startswith(str(int(rec.start_time)))
    assert rec.end_report == EndReport("stopped", "") and rec.ended


def test_events_give_the_frames_a_for_loop_gives_cut_at_the_duration_and_then_the_end():
    with pell_recording.record(device=FAST_TONE, duration=0.25) as rec:
        looped = b"".join(rec)
    with pell_recording.record(device=FAST_TONE, duration=0.25) as rec:
        reports = []
        for report in rec.events(timeout=5):
            reports.append(report)
            if len(reports) > 100:
                break  # far past the duration's 7 frames
    assert len(looped) == 2 * 4000
    assert b"".join(r for r in reports if isinstance(r, pell_recording.Frame)) == looped
    assert isinstance(reports[0], StartReport) and reports[-1] == EndReport("stopped", "")


@pytest.mark.parametrize("rate", [8000, 16000, 44100])
def test_frames_are_at_the_rate_asked_for(rate):
    with pell_recording.record(device=FAST_TONE, rate=rate, duration=0.25) as rec:
        samples = array.array("h", b"".join(rec))
    assert len(samples) == round(0.25 * rate)
    samples = samples[rate // 50:]  # past the converter's lead-in
    # Rising zero crossings, interpolated between samples.
    crossings = [i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1])
                 for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    measured = (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])
    assert abs(measured - 1000) < 2, measured


def test_as_array_is_the_frames_samples():
    numpy = pytest.importorskip("numpy")
    with pell_recording.record(device=FAST_TONE, duration=0.1) as rec:
        frame = next(iter(rec))
    view = frame.as_array()
    assert view.dtype == numpy.dtype("<i2") and list(view) == list(array.array("h", frame))


def test_async_for_gives_the_frames_a_for_loop_gives():
    async def main():
        async with pell_recording.record(device=FAST_TONE, duration=0.3) as rec:
            return [f async for f in rec]
    frames = asyncio.run(main())
    with pell_recording.record(device=FAST_TONE, duration=0.3) as rec:
        expected = list(rec)
    assert [bytes(f) for f in frames] == [bytes(f) for f in expected]


def test_leaving_an_async_for_loop_early_stops_the_recording():
    async def main():
        rec = pell_recording.record(device="tone")
        async for _ in rec:
            break
        await asyncio.sleep(0.05)  # asyncio closes the abandoned loop's generator on its next turns
        return rec
    assert asyncio.run(main()).ended
    pell_recording.record(device="tone").stop()  # the module is free


def test_nothing_is_handed_out_after_stop_also_of_frames_queued():
    rec = pell_recording.record(device=FAST_TONE)
    it = iter(rec)
    next(it)
    deadline = time.monotonic() + 5
    while rec.stats()["queued"] < 10 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert rec.stats()["queued"] >= 10
    rec.stop()
    assert list(it) == [] and list(rec) == []
    assert rec.end_report.reason == "stopped"
    rec.stop()  # idempotent


def test_a_stop_from_another_thread_ends_the_loop_and_nothing_comes_after_it():
    import threading
    rec = pell_recording.record(device="tone")
    stopped_at = []
    yielded_at = []

    def stop_soon():
        time.sleep(0.3)
        rec.stop()
        stopped_at.append(time.monotonic())
    stopper = threading.Thread(target=stop_soon)
    stopper.start()
    for _ in rec:
        yielded_at.append(time.monotonic())
    # The loop may end before the stopper has noted when its stop returned.
    stopper.join()
    assert yielded_at and stopped_at and max(yielded_at) <= stopped_at[0]


def test_a_full_queue_drops_frames_and_counts_every_one_in_drop_reports():
    drops = []
    rec = pell_recording.record(device=FAST_TONE, queue=4, on_report=lambda r: drops.append(r)
                                if isinstance(r, pell_recording.DropReport) else None)
    time.sleep(0.3)
    frames = 0
    for frame in rec:
        frames += 1
        if frames == 20:
            rec.stop()
    stats = rec.stats()
    assert stats["frames_dropped"] > 0 and stats["most_queued"] <= 4
    assert sum(d.frames for d in drops) == stats["frames_dropped"] == drops[-1].total_frames


def test_a_consumer_that_does_not_read_never_stalls_capture():
    with pell_recording.record(device="tone", queue=2) as rec:
        it = iter(rec)
        first = next(it)
        time.sleep(1.5)
        later = [next(it) for _ in range(4)]
        stats = rec.stats()
    # Capture went on in real time while nobody read: what was dropped is the positions' gap.
    assert later[-1].position - first.position >= 1.2 * 16000
    delivered_after_first = sum(f.samples for f in later[:-1])
    assert later[-1].position == first.position + first.samples + delivered_after_first + stats["samples_dropped"]


ENDINGS = [
    # name, device maker, the iterator's outcome (None: it ends; else an error code), in the cause, samples
    ("a file played once", lambda wav: f"file:{wav('once.wav')}?speed=0", None, "", 16000),
    ("a truncated file", lambda wav: f"file:{wav('cut.wav', claimed_frames=3 * 48000)}?speed=0", 9010020, "cut short", 16000),
    ("a device name that names nothing", lambda wav: "tnoe", 9010023, "did you mean tone?", 0),
    ("a file that is not there", lambda wav: f"file:{wav('x.wav').parent / 'missing.wav'}", 9010023, "missing.wav", 0),
]


@pytest.mark.parametrize("name,device,code,cause,samples", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_each_source_ending_ends_the_iterator_with_its_outcome(wav_file, name, device, code, cause, samples):
    rec = pell_recording.record(device=device(wav_file))
    got = []
    if code is None:
        got = list(rec)
        assert rec.end_report.reason == "source-ended"
    else:
        with pytest.raises(PellRecordingError) as raised:
            for frame in rec:
                got.append(frame)
        assert raised.value.code == code and cause in raised.value.cause and cause in str(raised.value)
        assert list(rec) == []  # raised once, then ended
    assert sum(f.samples for f in got) == samples
    assert rec.ended


# The server's default waits for its server's return by default: here it may not wait, as the
# environment or the recording's own reconnect says.
@pytest.mark.parametrize("by_environment", [True, False], ids=["PELL_AUDIO_RECONNECT=0", "reconnect=0"])
def test_a_killed_sound_server_ends_the_iterator_with_the_source_failed(pulse_server, monkeypatch, by_environment):
    if by_environment:
        monkeypatch.setenv("PELL_AUDIO_RECONNECT", "0")
    rec = pell_recording.record(device="pulse", reconnect=None if by_environment else 0)
    it = iter(rec)
    next(it)
    pulse_server.kill()
    killed = time.monotonic()
    with pytest.raises(PellRecordingError) as raised:
        for _ in it:
            pass
    assert time.monotonic() - killed < 1
    assert raised.value.code == pell_recording.SOURCE_FAILED and "went away" in raised.value.cause
    assert rec.end_report.reason == "source-failed"


# The recording's own latency wins over PELL_CAPTURE_LATENCY; relaxed, the server gathers blocks
# and wakes the process for several at once.
LATENCY_ROWS = [(None, "interactive", False), (None, "relaxed", True), ("relaxed", "interactive", False)]


@pytest.mark.parametrize("environment,latency,bursty", LATENCY_ROWS, ids=[f"{e}/{l}" for e, l, _ in LATENCY_ROWS])
def test_latency_decides_whether_the_server_hands_blocks_over_one_by_one_or_in_bursts(pulse_server, monkeypatch,
                                                                                     environment, latency, bursty):
    if environment:
        monkeypatch.setenv("PELL_CAPTURE_LATENCY", environment)
    arrivals, positions = [], []
    with pell_recording.record(device="pulse", latency=latency) as rec:
        for frame in rec:
            arrivals.append(time.monotonic())
            positions.append(frame.position)
            if len(arrivals) == 30:
                break
    assert positions == [i * positions[1] for i in range(30)], "the same frames, end to end"
    # A burst: frames that reach the reader within 20 ms of the one before.
    bursts = 1 + sum(1 for a, b in zip(arrivals, arrivals[1:]) if b - a > 0.02)
    if bursty:
        assert bursts * 4 < len(arrivals), f"{bursts} bursts of {len(arrivals)} frames"
    else:
        assert bursts * 2 > len(arrivals), f"only {bursts} bursts of {len(arrivals)} frames"


def test_a_refused_permission_is_false_and_a_recording_then_fails_with_its_code(monkeypatch):
    assert pell_recording.pre_request_record_permission() is True
    monkeypatch.setenv("PELL_MIC_PERMISSION", "denied")
    assert pell_recording.pre_request_record_permission() is False
    with pytest.raises(PellRecordingError) as raised:
        list(pell_recording.record(device="tone"))
    assert raised.value.code == pell_recording.PERMISSION_DENIED


def test_events_give_every_report_in_order_the_end_last():
    with pell_recording.record(device=FAST_TONE) as rec:
        reports = []
        for report in rec.events(timeout=5):
            reports.append(report)
            if len(reports) == 5:
                rec.stop()
    assert isinstance(reports[0], StartReport) and isinstance(reports[-1], EndReport)
    assert all(isinstance(r, pell_recording.Frame) for r in reports[1:5])


# A deadline past what the clock holds overflowed: the wait ended at once, "within 1e+300 s".
@pytest.mark.parametrize("timeout", [1e10, 1e300, float("inf")])
def test_a_timeout_too_long_for_the_clock_waits_for_the_report(timeout):
    with pell_recording.record(device="tone:sine?speed=0.05") as rec:  # a frame every 0.8 s
        events = rec.events(timeout=timeout)
        assert isinstance(next(events), StartReport)
        assert isinstance(next(events), pell_recording.Frame)


@pytest.mark.parametrize("timeout,error", [("1", TypeError), (True, TypeError), (float("nan"), ValueError)])
def test_a_bad_timeout_is_refused_at_the_call(timeout, error):
    with pell_recording.record(device=FAST_TONE) as rec:
        with pytest.raises(error, match="timeout must be a number of seconds"):
            rec.events(timeout=timeout)
        assert next(iter(rec)).position == 0


def test_devices_lists_the_tone_with_the_string_that_selects_it():
    listed = {d.device: d for d in pell_recording.devices()}
    assert listed["tone"].built_in and not listed["tone"].placeholder
    assert listed["file:PATH"].placeholder


def test_a_second_recording_while_one_is_under_way_is_refused_and_loses_nothing():
    with pell_recording.record(device="tone") as rec:
        with pytest.raises(pell_recording.RecordingBusyError):
            pell_recording.record(device="tone")
        assert next(iter(rec)).position == 0


BAD_ARGUMENTS = [
    (dict(device=3), TypeError), (dict(device=b"tone"), TypeError), (dict(device=""), ValueError),
    (dict(device="to\0ne"), ValueError),
    (dict(rate="16000"), TypeError), (dict(rate=True), TypeError), (dict(rate=None), TypeError),
    (dict(rate=999), ValueError), (dict(rate=384001), ValueError), (dict(rate=16000.5), ValueError),
    (dict(rate=float("nan")), ValueError), (dict(rate=float("inf")), ValueError),
    (dict(duration="1"), TypeError), (dict(duration=False), TypeError), (dict(duration=0), ValueError),
    (dict(duration=-1), ValueError), (dict(duration=float("nan")), ValueError), (dict(duration=1e-6), ValueError),
    (dict(duration=400 * 86400), ValueError),
    (dict(queue=0), ValueError), (dict(queue=1.5), ValueError), (dict(queue="8"), TypeError),
    (dict(queue=1 << 40), ValueError), (dict(on_report=3), TypeError),
    (dict(reconnect="5"), TypeError), (dict(reconnect=True), TypeError), (dict(reconnect=-1), ValueError),
    (dict(reconnect=86400.5), ValueError), (dict(reconnect=float("nan")), ValueError),
    (dict(latency=True), TypeError), (dict(latency=500), TypeError), (dict(latency=b"relaxed"), TypeError),
    (dict(latency="Relaxed"), ValueError), (dict(latency="relaxed "), ValueError), (dict(latency=""), ValueError),
]


@pytest.mark.parametrize("kwargs,error", BAD_ARGUMENTS, ids=[repr(a) for a, _ in BAD_ARGUMENTS])
def test_bad_arguments_raise_before_anything_starts(kwargs, error):
    with pytest.raises(error):
        pell_recording.record(**kwargs)
    # Nothing was started: the module is free.
    pell_recording.record(device="tone").stop()


@pytest.mark.parametrize("device,error", [(3, TypeError), ("", ValueError)])
def test_bad_permission_arguments_raise(device, error):
    with pytest.raises(error):
        pell_recording.pre_request_record_permission(device)


def test_leaving_a_for_loop_early_stops_the_recording():
    rec = pell_recording.record(device="tone")
    for frame in rec:
        break
    assert rec.ended and rec.end_report is None or rec.end_report.reason == "stopped"
    pell_recording.record(device="tone").stop()  # the module is free


def test_a_recording_read_on_two_threads_at_once_is_an_error_for_the_second():
    import threading
    with pell_recording.record(device="tone") as rec:
        first_reader = []
        first = threading.Thread(target=lambda: first_reader.extend(f for _, f in zip(range(5), rec)))
        first.start()
        time.sleep(0.005)  # the tone's first frame is 40 ms away: the first reader waits in it
        with pytest.raises(RuntimeError, match="another thread"):
            next(iter(rec))
        first.join()
    # The second reader's mistake took nothing from the first.
    assert [f.position for f in first_reader] == [640 * i for i in range(5)]
