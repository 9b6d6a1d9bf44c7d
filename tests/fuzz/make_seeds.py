#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers: tests/fuzz/corpus/ for
processor_fuzzer.cpp and tests/fuzz/block_corpus/ for block_match_fuzzer.cpp.

Each processor seed is a scenario spelled in the byte language that
processor_fuzzer.cpp decodes; rerun this after changing a decoder. Files
named regress_* are inputs of past findings and are left alone.
"""
import os
import random
import struct
import sys

WIDTHS = [16, 24, 32, 40, 41, 48, 64, 160, 176, 320, 352, 360, 640, 720, 768]
HEIGHTS = [2, 4, 5, 16, 17, 32, 48, 120, 144, 240, 288, 480, 576]
EXTREME = [0xFFFFFFFF, 0xFFFFFFF0, 0x80000000, 0x7FFFFFFF, 65535, 65536, 65537, 1 << 20, 1 << 24]
STEPS = [1, 10000, 200000, 400000, 3330000, 10000000, 60000000, 310000000]

OP_INIT, OP_REGION, OP_TIME, OP_FRAME, OP_RESET, OP_GET, OP_SET, OP_SIMPLE, OP_INJECT = (
    0, 2, 5, 8, 11, 12, 13, 14, 15)


class Seed:
    def __init__(self):
        self.b = bytearray()

    def init(self, w, h):
        self.b.append(OP_INIT)
        for value, table in ((w, WIDTHS), (h, HEIGHTS)):
            if value in table:
                self.b += bytes([1, table.index(value)])
            elif value in EXTREME:
                self.b += bytes([2, EXTREME.index(value)])
            else:
                self.b += bytes([3]) + struct.pack('<I', value)
        return self

    def region(self, rid, enable=1, interval=200, hold=1, bw=16, bh=16, count_mode=0,
               style=1, entry=0x0502, callback=True, garbage=0):
        self.b.append(OP_REGION)
        rec = struct.pack('<iiiHHHHIQIIQQ', garbage, rid, enable, interval, hold, bw, bh,
                          garbage, 0, 0, garbage, 0, 0x1234000000000000)
        assert len(rec) == 56
        self.b += rec
        self.b.append(1 | (2 if enable else 0))   # enable 0 or 1
        self.b.append(1)                          # a real map
        self.b.append(count_mode)                 # 0: one entry per block, 1: one short
        self.b.append(style)
        self.b += struct.pack('<H', entry)
        self.b.append(1 if callback else 0)
        return self

    def remove(self, rid):
        self.b.append(OP_REGION)
        self.b += struct.pack('<iiiHHHHIQIIQQ', 0, rid, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        # enable 0, a bad map address (after one unused count byte), a bad callback
        self.b += bytes([1, 3, 0, 3])
        return self

    def time(self, step=None, mode=0, raw=None):
        self.b.append(OP_TIME)
        if raw is not None:
            self.b.append(6)
            self.b += struct.pack('<q', raw)
        elif mode == 3:
            self.b.append(3)
        else:
            self.b.append(mode)
            i = STEPS.index(step)
            m = next(m for m in range(256) if m % 3 and m % 8 == i)
            self.b.append(m)
        return self

    def frame(self, style=1, base=40, pitch_mode=0, length_mode=0):
        self.b.append(OP_FRAME)
        self.b.append(pitch_mode)
        if pitch_mode in (3, 5):
            self.b.append(8)                      # pitch: row + 8, or row - 9
        self.b.append(length_mode)
        if length_mode == 5:
            self.b.append(8)                      # length: needed + 8
        self.b += bytes([1, style, base])
        return self

    def frames(self, n, step=400000, style=1):
        for _ in range(n):
            self.time(step)
            self.frame(style)
        return self

    def reset(self):
        self.b.append(OP_RESET)
        return self

    def inject(self, what, n):
        self.b += bytes([OP_INJECT, what, n])
        return self

    def options(self, flags, min_blocks=0, duration_ms=0, slot=0, floor=0, shift=0, specks=0,
                size_mode=1):
        """Options for the region in the given slot (OP_SIMPLE's extension step);
        size_mode 1 sends the record at its size, 2 the first version's 20 bytes."""
        self.b.append(OP_SIMPLE)
        self.b += struct.pack('<I', 0)            # the tag
        self.b.append(1)                          # region options
        self.b.append(size_mode)
        self.b.append((3, 1, 2)[slot])          # the id of the region in that slot
        self.b.append(flags)
        self.b.append(min_blocks)
        self.b += struct.pack('<H', duration_ms)
        self.b += bytes([floor, shift, specks])
        return self

    def report(self, bitmap_bytes=40):
        self.b.append(OP_SIMPLE)
        self.b += struct.pack('<I', 0)
        self.b += bytes([2, 1, 3, bitmap_bytes, 1])   # the region in slot 0
        return self

    def wait(self):
        self.b.append(OP_SIMPLE)
        self.b += struct.pack('<I', 0)
        self.b += bytes([3, 1])
        return self

    def lossless(self, enable=1, timeout_ms=None):
        """Lossless intake on or off; without a timeout it waits without limit."""
        self.b.append(OP_SIMPLE)
        self.b += struct.pack('<I', 0)
        self.b.append(4)
        self.b.append(enable | (2 if timeout_ms is None else 0))
        if timeout_ms is not None:
            self.b.append(timeout_ms)
        return self

    def pool(self, enable=1, threads=2):
        """The threading mode: the shared pool (of `threads` when it makes it) or not."""
        self.b.append(OP_SIMPLE)
        self.b += struct.pack('<I', 0)
        self.b.append(8)
        self.b.append(enable)
        self.b.append(threads)
        return self

    def status(self):
        self.b += bytes([OP_GET, 4])   # kIds[2] = VP_PARAM_MOTION_STATUS
        self.b.append(1)
        return self


def seeds():
    yield 'one_region', Seed().init(320, 240).region(1).frames(12).frames(20, 3330000, style=0)
    yield 'three_regions', (Seed().init(320, 240).region(1).region(2, interval=40, bw=32, bh=32)
                            .region(3, interval=1000, hold=2, entry=0x1427).frames(12)
                            .region(2, interval=80).frames(6).reset().frames(6)
                            .remove(1).frames(4).init(176, 144).region(7).frames(8).status())
    yield 'fourth_region', (Seed().init(320, 240).region(1).region(2).region(3).region(4)
                            .region(0, count_mode=1).remove(5).frames(4))
    yield 'times', (Seed().init(160, 120).region(9, interval=0).region(8, interval=1000)
                    .time(raw=2**63 - 1).frame().time(raw=-2**63).frame().time(mode=3).frame()
                    .time(step=400000, mode=4).frame().time(raw=-1).frame().frames(8, 10000000))
    yield 'extreme_sizes', (Seed().init(0xFFFFFFFF, 0xFFFFFFFF).region(1, bw=65535, bh=0)
                            .frame(pitch_mode=4).init(16, 2).region(2, bw=1, bh=1).frames(4)
                            .init(41, 5).region(3).frames(4, style=2))
    yield 'injected_failures', (Seed().init(320, 240).inject(2, 1).region(1).inject(1, 1)
                                .region(2).inject(0, 1).region(3).frames(6).inject(2, 1)
                                .reset().frames(6).inject(0, 2).init(352, 288).region(4).frames(3))
    yield 'retried_refusals', (Seed().init(320, 240).region(5, count_mode=1)
                               .region(5, count_mode=1).region(5, count_mode=1)
                               .region(5, count_mode=1).region(5).region(6).region(7).region(8)
                               .frames(6).remove(5).region(8).frames(4))
    stalled = Seed().init(160, 120).region(1, interval=30).region(2, interval=1000)
    for _ in range(40):
        stalled.time(raw=50000000).frame()
    stalled.time(raw=2**62).frame().frames(10, 400000)
    for k in range(20):
        stalled.time(raw=900000000 - k * 400000).frame()
    yield 'stalled_clock', stalled.time(raw=0).frame().frames(30, 400000)
    yield 'slow_camera', (Seed().init(160, 120).region(1, interval=100, hold=1)
                          .region(2, interval=1000, hold=1).frames(4, 10000000, style=1)
                          .frames(4, 10000000, style=2).frames(4, 60000000, style=1))
    yield 'region_options', (Seed().init(320, 240).region(1).options(7, 2, 200).frames(8)
                             .report().options(3).frames(8, style=2).report().wait()
                             .options(0x0F).report(0).frames(4))
    # The outdoor options (the mean image and its phases, floor, shake,
    # specks) on a region beside one of the contract, the record's first
    # version, and the options taken away again: the rows a store reads follow.
    yield 'outdoor_options', (Seed().init(320, 240).region(1).region(2, interval=40)
                              .options(0x1B, 0, 0, slot=0, floor=3, shift=4, specks=4)
                              .frames(10, 400000, style=2).report()
                              .frame(length_mode=4).options(0x08, slot=1, size_mode=2)
                              .frames(6, 400000, style=1).options(0, slot=0).frames(4)
                              .options(0x10, slot=0, floor=99, shift=99, specks=99).frames(6))
    yield 'lossless_intake', (Seed().init(320, 240).lossless().region(1, interval=40)
                              .region(2, interval=1000, bw=32, bh=32).frames(30, 200000)
                              .time(raw=0).frame().lossless(1, 3).frames(8, 10000)
                              .lossless(0).frames(2))
    yield 'pool_three_regions', (Seed().pool().init(320, 240).region(1)
                                 .region(2, interval=40, bw=32, bh=32)
                                 .region(3, interval=1000, hold=2, entry=0x1427).frames(12)
                                 .region(2, interval=80).frames(6).reset().frames(6).pool(0)
                                 .remove(1).remove(2).remove(3).pool(0).frames(2).pool(1, 3)
                                 .region(4).frames(8).wait().lossless().frames(6))
    yield 'pool_injected', (Seed().init(176, 144).inject(2, 1).pool().pool().inject(0, 3).pool(1, 4)
                            .region(1).inject(2, 1).region(2).frames(8).reset().frames(4)
                            .init(160, 120).region(3).frames(6))
    yield 'odd_pitches', (Seed().init(720, 576).region(1, bw=40, bh=40).time(400000)
                          .frame(pitch_mode=3).time(400000).frame(pitch_mode=5)
                          .time(400000).frame(length_mode=4).time(400000).frame(pitch_mode=4))


def block_seeds():
    """Frame size, block sizes, strides, then content and map bytes."""
    cases = [
        # A block mode byte of 1..3 gives 32, 48, 64; 0 takes the next two
        # bytes as the record's raw size.
        ('small_16', [0, 0, 1, 1]),                      # 16 x 16 frame, 32 x 32 blocks: none
        ('qvga_16', [144, 112, 0, 16, 0, 0, 16, 0]),     # 160 x 128, 16 x 16 blocks
        ('wide_32x16', [144, 40, 1, 0, 16, 0]),          # 160 x 56, 32 x 16 blocks
        ('odd_48', [101, 77, 2, 2]),                     # 117 x 93, 48 x 48 blocks
        ('huge_blocks', [144, 112, 0, 0xff, 0xff, 0, 0xf0, 0xff]),
    ]
    for name, header in cases:
        rng = random.Random(name)
        yield name, bytes(header) + bytes(rng.getrandbits(8) for _ in range(1500))


def write(out, items):
    os.makedirs(out, exist_ok=True)
    for name, data in items:
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, 'corpus'), ((n, bytes(s.b)) for n, s in seeds()))
    write(os.path.join(here, 'block_corpus'), block_seeds())


if __name__ == '__main__':
    main()
