"""vtest.avi read with OpenCV's VideoCapture: the package's events in every
frame form are kest-motion's on the same frames and times (the tool reads
them as raw YUY2 from a pipe), with the same frames named and the same block
reports; delivered on the way (on_event), each region's events are the same."""
import os

import cv2
import numpy as np
import pytest

import kestmotion
import scenes

FPS = 10  # the clip's rate
REGIONS = [
    "id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8",
    "id=2,interval=400,hold=2,block=32x32,radius=2,threshold=8,rect=0:11:7:17",
    "id=3,interval=600,hold=1,block=32x32,radius=3,threshold=10,rect=12:0:23:5,min-blocks=3,"
    "every-block=on,light=off",
]


def test_events_are_the_tools_on_the_same_frames(tool, clips):
    video = cv2.VideoCapture(os.path.join(clips, "vtest.avi"))
    assert video.isOpened()
    width = int(video.get(cv2.CAP_PROP_FRAME_WIDTH))
    height = int(video.get(cv2.CAP_PROP_FRAME_HEIGHT))
    assert (width, height) == (768, 576)
    delivered = {}

    def on_event(event):
        delivered.setdefault(event.region, []).append(scenes.tool_form(event))

    forms = {"bgr": None, "luma": None, "yuy2": None, "bgr, delivered on the way": None}
    processors = {}
    for form in forms:
        processors[form] = kestmotion.Processor(
            width, height, on_event=on_event if "delivered" in form else None)
        for text in REGIONS:
            processors[form].add_region(text)
    runner = scenes.Tool(tool, width, height, REGIONS, fps=FPS)
    frames = 0
    while True:
        ok, bgr = video.read()
        if not ok:
            break
        luma = scenes.luma_of_bgr(bgr)
        yuy2 = scenes.yuy2_of(luma)
        time = frames / FPS
        processors["bgr"].process(bgr, time)
        processors["bgr, delivered on the way"].process(bgr, time)
        processors["luma"].process(luma, time)
        processors["yuy2"].process(yuy2, time)
        runner.feed(yuy2)
        frames += 1
    assert frames == 795
    expected = [scenes.line_form(line) for line in runner.events()]
    assert len(expected) >= 16 and {line["region"] for line in expected} == {1, 2, 3}

    for form, p in processors.items():
        p.close()
        assert p.frames == frames and p.dropped_events == 0
        if "delivered" in form:
            continue
        events = list(p.events())
        assert [scenes.tool_form(e) for e in events] == expected, form
        for event in events:
            if event.blocks is None or event.failing == 0:
                continue
            # The array is the report: its count and its bounding box.
            rows, columns = np.nonzero(event.blocks)
            assert len(rows) == event.failing
            assert (columns.min(), rows.min(), columns.max(), rows.max()) == event.box
            if event.region == 3 and event.motion:
                assert event.complete and event.failing >= 3
    for region in (1, 2, 3):
        assert delivered[region] == [e for e in expected if e["region"] == region]
