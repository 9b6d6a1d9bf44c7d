"""Memory stays flat over 10,000 frames with events all along: the process's
resident size, the C heap in use (glibc's mallinfo2: the library's and the
module's allocations) and Python's own allocations (tracemalloc), measured
after a warm-up of 2,000 frames (every buffer at its size) and 10,000 frames
later."""
import ctypes
import os
import tracemalloc

import pytest

import kestmotion
import scenes

W, H = 320, 240
WARM_UP = 2000
FRAMES = WARM_UP + 10000


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use():
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("no mallinfo2 in this C library")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_is_flat_over_ten_thousand_frames():
    if os.environ.get("KEST_SANITIZED"):
        pytest.skip("the sanitizers keep freed memory in quarantine")
    background = scenes.still(W, H)
    # An object that comes and goes every 4 s: two events a cycle, each with
    # its block report, handed over and dropped by the handler.
    moving = [scenes.with_square(background, 16 * (k % 16), 16 * (k % 12)) for k in range(40)]
    events = [0]
    tracemalloc.start()
    try:
        def count(event):
            events[0] += 1

        with kestmotion.Processor(W, H, on_event=count) as p:
            for text in ("id=1,interval=200,hold=1,every-block=on", "id=2,interval=400,hold=1",
                         "id=3,interval=1000,hold=2,block=32x32"):
                p.add_region(text)
            for i in range(FRAMES):
                cycle = i % 100
                p.process(moving[i // 100 % 40] if cycle < 30 else background, ticks=i * 400000)
                if i == WARM_UP:
                    p.wait()
                    start = (resident_bytes(), heap_in_use(), tracemalloc.get_traced_memory()[0])
                    events_then = events[0]
            p.wait()
            end = (resident_bytes(), heap_in_use(), tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    grown = [b - a for a, b in zip(start, end)]
    print("grown over %d frames: resident %d, C heap %d, Python %d bytes; %d events, %d in the "
          "first %d frames" % (FRAMES - WARM_UP, *grown, events[0], events_then, WARM_UP))
    assert events_then >= 30 and events[0] >= 5 * events_then
    assert grown[0] < 4 << 20, "resident size grew by %d bytes" % grown[0]
    # A byte a frame would be 10 kB.
    assert grown[1] < 8 << 10, "the C heap grew by %d bytes" % grown[1]
    assert grown[2] < 8 << 10, "Python's allocations grew by %d bytes" % grown[2]
