#!/usr/bin/env python3
"""An installed kestmotion, as a user's Python meets it:

    python_check.py PACKAGE_DIR VERSION LIBRARY_DIR

imports the module from PACKAGE_DIR (never the build tree's), of VERSION,
with the shared library loaded from LIBRARY_DIR, and a scene through it
gives its motion event with the blocks that failed. Prints one line."""
import os
import sys

import numpy as np

import kestmotion

where, version, library_dir = (os.path.realpath(a) for a in sys.argv[1:4])
version = sys.argv[2]
module = os.path.realpath(kestmotion.__file__)
if os.path.dirname(module) != where:
    sys.exit("kestmotion was imported from %s, not from %s" % (module, where))
if kestmotion.__version__ != version:
    sys.exit("kestmotion %s, not %s" % (kestmotion.__version__, version))
with open("/proc/self/maps") as maps:
    loaded = {os.path.realpath(line.split()[-1]) for line in maps
              if "libKestMotionDetectDll.so" in line}
if len(loaded) != 1 or os.path.dirname(loaded.pop()) != library_dir:
    sys.exit("the library was not loaded from %s alone" % library_dir)

background = np.random.default_rng(1).integers(40, 200, (240, 320), dtype=np.uint8)
square = background.copy()
square[64:96, 96:128] = 250
with kestmotion.Processor(320, 240) as motion:
    motion.add_region(interval=200, hold=1, every_block=True)
    for i in range(60):
        motion.process(square if 10 <= i < 20 else background, i / 25)
    motion.wait()
    events = [(e.state, e.frame, e.box) for e in motion.events()]
if events != [("motion", 10, (6, 4, 7, 5)), ("still", 50, None)]:
    sys.exit("unexpected events: %s" % events)
print("kestmotion %s from %s: motion at frame 10 in blocks 6:4:7:5, still at frame 50"
      % (version, where))
