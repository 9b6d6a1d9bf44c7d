"""Threads: the library's callbacks never run Python; events of three
regions reach Python on the thread that calls the processor; calls from two
Python threads are serialised; the handler cannot call back into its own
processor; a full queue drops events and says so. Every wait is bounded and
fails the test when it runs out."""
import re
import threading
import warnings

import pytest

import kestmotion
import scenes

W, H = 320, 240  # 20 x 15 blocks
LIMIT = 30  # seconds any wait of these tests may take before it fails

# Three regions, a third of the grid each; an object appears in each in turn.
REGIONS = ["id=%d,interval=200,hold=1,rect=%d:0:%d:14" % (i + 1, 7 * i, min(7 * i + 6, 19))
           for i in range(3)]
ARRIVALS = {1: 10, 2: 20, 3: 30}  # frame at which each region's object appears


def three_region_scene(count=90):
    background = scenes.still(W, H)
    frames = []
    for i in range(count):
        frame = background
        for region, start in ARRIVALS.items():
            if i >= start:
                frame = scenes.with_square(frame, 112 * (region - 1) + 16, 96)
        frames.append(frame)
    return frames


def test_three_regions_deliver_on_the_calling_thread():
    threads = []
    events = []

    def on_event(event):
        threads.append(threading.get_ident())
        events.append((event.region, event.state, event.frame))

    with kestmotion.Processor(W, H, on_event=on_event) as p:
        for text in REGIONS:
            p.add_region(text)
        for i, frame in enumerate(three_region_scene()):
            p.process(frame, i / scenes.FPS)
        assert p.wait(LIMIT)
    assert set(threads) == {threading.get_ident()}
    # Motion when each object arrives; still at the first frame more than
    # the hold (1 s) after the last comparison that failed, an interval
    # (5 frames) after the arrival less one.
    assert sorted(events) == sorted(
        [(r, "motion", f) for r, f in ARRIVALS.items()] +
        [(r, "still", f + 30) for r, f in ARRIVALS.items()])
    for region in ARRIVALS:
        assert [s for r, s, _ in events if r == region] == ["motion", "still"]


def test_calls_from_two_threads_are_serialised():
    """While one thread is inside a call (held in its own handler, which
    wait() runs), a second thread's process() waits for it, and runs once it
    is done."""
    entered, release = threading.Event(), threading.Event()
    order = []
    holder = threading.current_thread()

    def on_event(event):
        if threading.current_thread() is holder and event.motion:
            order.append("handler holds the processor")
            entered.set()
            assert release.wait(LIMIT), "the test never released the handler"
            order.append("handler returns")

    frames = three_region_scene(12)
    p = kestmotion.Processor(W, H, on_event=on_event)
    p.add_region(REGIONS[0])
    for i, frame in enumerate(frames[:10]):
        p.process(frame, i / scenes.FPS)
    p.wait(LIMIT)
    done = threading.Event()

    def second():
        p.process(frames[11], 11 / scenes.FPS)
        order.append("second thread's process returns")
        done.set()

    def first():
        p.process(frames[10], 10 / scenes.FPS)
        p.wait(LIMIT)

    holder_thread = threading.Thread(target=first)
    holder = holder_thread
    holder_thread.start()
    assert entered.wait(LIMIT), "no motion event reached the handler"
    other = threading.Thread(target=second)
    other.start()
    # Held off for as long as the handler runs; a call that was not
    # serialised would return here at once.
    assert not done.wait(1.0), "the second call ran while the first held the processor"
    release.set()
    assert done.wait(LIMIT)
    holder_thread.join(LIMIT)
    other.join(LIMIT)
    assert order == ["handler holds the processor", "handler returns",
                     "second thread's process returns"]
    assert p.frames == 12
    p.close()


def test_two_threads_feeding_at_once_lose_nothing():
    frames = three_region_scene(40)
    p = kestmotion.Processor(W, H)
    p.add_region(REGIONS[0])
    failures = []

    def feed(offset):
        try:
            for i in range(200):
                p.process(frames[(i + offset) % len(frames)], ticks=(2 * i + offset) * 200000)
        except Exception as e:  # reported by the test's thread
            failures.append(e)

    workers = [threading.Thread(target=feed, args=(k,)) for k in (0, 1)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(LIMIT)
    assert not any(t.is_alive() for t in workers) and failures == []
    assert p.frames == 400 and p.wait(LIMIT)
    p.close()


@pytest.mark.parametrize("call", ["process", "wait", "add_region", "remove_region", "reset",
                                  "close"])
def test_the_handler_cannot_call_its_own_processor(call):
    frames = three_region_scene(12)
    refused = []

    def on_event(event):
        with pytest.raises(kestmotion.Error, match="called from the processor's own on_event"):
            calls = {"process": lambda: p.process(frames[0], 5.0), "wait": p.wait,
                     "add_region": lambda: p.add_region(id=7),
                     "remove_region": lambda: p.remove_region(1), "reset": p.reset,
                     "close": p.close}
            calls[call]()
        refused.append(call)
        assert list(p.events()) == []  # the queue is free to look at

    with kestmotion.Processor(W, H, on_event=on_event) as p:
        p.add_region(REGIONS[0])
        for i, frame in enumerate(frames):
            p.process(frame, i / scenes.FPS)
        p.wait(LIMIT)
        assert refused == [call] and not p.closed and p.frames == 12


def test_a_handler_that_raises_leaves_the_rest_queued():
    seen = []

    def on_event(event):
        seen.append(event.region)
        raise KeyError("handler")

    with kestmotion.Processor(W, H) as p:
        for text in REGIONS:
            p.add_region(text)
        for i, frame in enumerate(three_region_scene()):
            p.process(frame, i / scenes.FPS)
        p.on_event = on_event
        with pytest.raises(KeyError):
            p.wait(LIMIT)
        rest = [(e.region, e.state) for e in p.events()]
    assert seen == [1]
    assert rest == [(2, "motion"), (3, "motion"), (1, "still"), (2, "still"), (3, "still")]


def test_a_full_queue_drops_counts_and_warns():
    frames = three_region_scene()

    def queued(size):
        p = kestmotion.Processor(W, H, queue_size=size)
        for text in REGIONS:
            p.add_region(text)
        for i, frame in enumerate(frames):
            # Each frame evaluated before the next: the events come in the
            # order of their frames (regions evaluated ahead would otherwise
            # come first).
            p.process(frame, i / scenes.FPS)
            assert p.wait(LIMIT)
        events = [(e.region, e.state, e.frame) for e in p.events()]
        p.close()
        return p, events

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p, everything = queued(1024)
    assert p.dropped_events == 0 and len(everything) == 6
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        p, kept = queued(2)
    # The queue keeps the oldest; every drop is told once, by the call that
    # finds it, and counted.
    assert kept == everything[:2] and p.queue_size == 2 and p.dropped_events == 4
    counts = [re.match(r"(\d+) events? dropped: the queue of 2 was full", str(w.message))
              for w in told]
    assert all(w.category is kestmotion.EventsDroppedWarning for w in told)
    assert all(counts) and sum(int(m.group(1)) for m in counts) == 4


def test_lossless_intake_loses_nothing_when_fed_ahead():
    """Fed far faster than real time without waiting, the default lossless
    intake gives the events of a run that waits after every frame."""
    frames = three_region_scene()

    def events(lossless, wait_each):
        with kestmotion.Processor(W, H, lossless=lossless) as p:
            for text in REGIONS:
                p.add_region(text)
            for i, frame in enumerate(frames):
                p.process(frame, ticks=i * 400000)
                if wait_each:
                    p.wait(LIMIT)
            p.wait(LIMIT)
            return [(e.region, e.state, e.frame) for e in p.events()]

    exact = events(lossless=False, wait_each=True)
    assert events(lossless=True, wait_each=False) == exact
    assert len(exact) == 6
