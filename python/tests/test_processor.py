"""The processor: frames in every form giving the same events, times as
seconds or ticks, the block report as an array, what is refused, and a
processor closed."""
import numpy as np
import pytest

import kestmotion
import scenes

W, H = 320, 240
REGION = "id=1,interval=200,hold=1,every-block=on"
SQUARE = (96, 64)  # 32 x 32 pixels: blocks columns 6..7, rows 4..5


def pictures(count=60):
    """A textured still scene; a square there from frame 10 to frame 19."""
    background = scenes.still(W, H)
    square = scenes.with_square(background, *SQUARE)
    return [square if 10 <= i < 20 else background for i in range(count)]


def run(frames, region=REGION, **options):
    with kestmotion.Processor(W, H, **options) as p:
        p.add_region(region)
        for i, frame in enumerate(frames):
            p.process(frame, i / scenes.FPS)
        assert p.wait()
        events = list(p.events())
        assert p.frames == len(frames)
    return events


def summary(events):
    return [(e.region, e.state, e.frame, e.ticks, e.failing, e.box, e.complete,
             None if e.blocks is None else e.blocks.tobytes()) for e in events]


def test_the_scene_gives_its_events_with_the_blocks_that_failed():
    events = run(pictures())
    assert [(e.state, e.frame, e.ticks) for e in events] == \
        [("motion", 10, 4000000), ("still", 50, 20000000)]
    motion = events[0]
    assert motion.motion and motion.time == 0.4 and motion.region == 1
    assert (motion.failing, motion.box, motion.complete) == (4, (6, 4, 7, 5), True)
    assert motion.blocks.dtype == bool and motion.blocks.shape == (15, 20)
    expected = np.zeros((15, 20), bool)
    expected[4:6, 6:8] = True
    assert (motion.blocks == expected).all()
    assert repr(motion) == ("Event(region=1, state='motion', time=0.4, frame=10, failing=4, "
                            "box=(6, 4, 7, 5))")
    still = events[1]
    assert not still.motion and still.failing == 0 and still.box is None
    assert not still.blocks.any()


def padded(frame):
    """The frame as a view into wider rows, as a crop of a bigger picture is."""
    h, w = frame.shape[:2]
    wide = np.zeros((h, w + 24) + frame.shape[2:], np.uint8)
    wide[:, :w] = frame
    return wide[:, :w]


FORMS = {
    "luma": lambda p: p,
    "luma, padded rows": padded,
    "luma, column order": np.asfortranarray,
    "yuy2": scenes.yuy2_of,
    "yuy2, H x W x 2": lambda p: scenes.yuy2_of(p).reshape(H, W, 2),
    "yuy2, padded rows": lambda p: padded(scenes.yuy2_of(p)),
    "yuy2, every other row of a taller frame":
        lambda p: np.repeat(scenes.yuy2_of(p), 2, axis=0)[::2],
    "bgr of the luma's grey": lambda p: scenes.bgr_of_grey(scenes.luma_of_bgr(
        scenes.bgr_of_grey(p))),
}


@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_a_frame_gives_the_same_events(form):
    reference = summary(run(pictures()))
    if form.startswith("bgr"):
        # Grey BGR of value v is luma luma_of_bgr(v): the reference is that.
        reference = summary(run([scenes.luma_of_bgr(scenes.bgr_of_grey(p))
                                 for p in pictures()]))
        frames = [scenes.bgr_of_grey(p) for p in pictures()]
    else:
        frames = [FORMS[form](p) for p in pictures()]
    assert summary(run(frames)) == reference


def test_bgr_is_the_luma_of_its_colours():
    rng = np.random.default_rng(5)
    colour = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    moved = np.roll(colour, 9, axis=1)
    frames = [moved if 10 <= i < 20 else colour for i in range(40)]
    lumas = [scenes.luma_of_bgr(f) for f in frames]
    assert summary(run(frames)) == summary(run(lumas))
    # The stated formula is BT.601's limited range, as OpenCV's own
    # conversion to a YUV format of video writes luma (within a level).
    cv2 = pytest.importorskip("cv2")
    opencv = cv2.cvtColor(colour, cv2.COLOR_BGR2YUV_I420)[:H]
    assert np.abs(opencv.astype(int) - lumas[0].astype(int)).max() <= 1


def test_bgr_motion_is_a_change_of_luma_not_of_colour():
    """Red down by 25 and blue up by 66 keep BT.601's luma (66 R + 25 B); the
    same patch with green up by 60 changes it."""
    rng = np.random.default_rng(8)
    background = np.dstack([np.full((H, W), 90, np.uint8),
                            rng.integers(40, 160, (H, W), dtype=np.uint8),
                            np.full((H, W), 120, np.uint8)])

    def patched(db, dg, dr):
        frame = background.copy()
        x, y = SQUARE
        patch = frame[y:y + 32, x:x + 32].astype(int) + [db, dg, dr]
        frame[y:y + 32, x:x + 32] = np.clip(patch, 0, 255)
        return frame

    region = "id=1,interval=200,hold=1,every-block=on,light=off"
    for change, expected in (((66, 0, -25), []), ((0, 60, 0), [("motion", 10, (6, 4, 7, 5))])):
        frames = [patched(*change) if 10 <= i < 20 else background for i in range(40)]
        assert [(e.state, e.frame, e.box) for e in run(frames, region) if e.motion] == expected


def test_times_as_seconds_or_ticks():
    frames = pictures()
    with kestmotion.Processor(W, H) as p:
        p.add_region(REGION)
        for i, frame in enumerate(frames):
            p.process(frame, ticks=i * 400000)
        p.wait()
        by_ticks = summary(p.events())
    assert by_ticks == summary(run(frames))
    # A time that is no whole number of ticks is rounded to the nearest.
    with kestmotion.Processor(W, H) as p:
        p.add_region(REGION)
        for i, frame in enumerate(frames):
            p.process(frame, i * 0.04 + 0.4e-7)
        p.wait()
        assert [e.ticks for e in p.events()] == [4000000, 20000000]


@pytest.mark.parametrize("frame,time,ticks,error,message", [
    (np.zeros((H, W), np.uint16), 0.0, None, TypeError, "frames are arrays of uint8, not uint16"),
    ([[0] * W] * H, 0.0, None, TypeError, "the frame is a numpy array"),
    (np.zeros((H, W + 2), np.uint8), 0.0, None, ValueError,
     r"a 320x240 processor takes frames of shape \(240, 320\) \(luma\), \(240, 640\) or "
     r"\(240, 320, 2\) \(YUY2\), or \(240, 320, 3\) \(BGR\), not \(240, 322\)"),
    (np.zeros((H - 1, W), np.uint8), 0.0, None, ValueError, r"not \(239, 320\)"),
    (np.zeros((H, W, 4), np.uint8), 0.0, None, ValueError, r"not \(240, 320, 4\)"),
    (np.zeros(W * H, np.uint8), 0.0, None, ValueError, r"not \(76800,\)"),
    (np.zeros((H, W), np.uint8), None, None, TypeError, "the frame's time is needed"),
    (np.zeros((H, W), np.uint8), 0.0, 0, TypeError, "not both"),
    (np.zeros((H, W), np.uint8), float("nan"), None, ValueError, "not a finite time"),
    (np.zeros((H, W), np.uint8), 1e13, None, ValueError, "not a finite time within 64 bits"),
    (np.zeros((H, W), np.uint8), "1.0", None, TypeError, "time is a number of seconds"),
    (np.zeros((H, W), np.uint8), None, True, TypeError, "ticks is an int"),
    (np.zeros((H, W), np.uint8), None, 2 ** 63, ValueError, "ticks beyond 64 bits"),
])
def test_frames_and_times_refused(frame, time, ticks, error, message):
    with kestmotion.Processor(W, H) as p:
        with pytest.raises(error, match=message):
            p.process(frame, time, ticks=ticks)
        assert p.frames == 0


@pytest.mark.parametrize("args,keys,error,message", [
    ((321, 240), {}, ValueError, "width 321: expected an even number of pixels from 2 to 32768"),
    ((0, 240), {}, ValueError, "width 0"),
    ((32770, 240), {}, ValueError, "width 32770"),
    ((320, 0), {}, ValueError, "height 0: expected rows from 1 to 32768"),
    ((320, 240), {"queue_size": 0}, ValueError, "queue_size 0: expected at least 1"),
    ((320, 240), {"on_event": 5}, TypeError, "on_event is a callable"),
])
def test_processors_refused(args, keys, error, message):
    with pytest.raises(error, match=message):
        kestmotion.Processor(*args, **keys)


def test_a_closed_processor_refuses_every_call_and_keeps_its_last_events():
    delivered = []
    p = kestmotion.Processor(W, H, on_event=delivered.append)
    p.add_region(REGION)
    for i, frame in enumerate(pictures(12)):
        p.process(frame, i / scenes.FPS)
    p.close()  # evaluates every frame handed over, and delivers the rest
    assert [(e.state, e.frame) for e in delivered] == [("motion", 10)]
    assert p.closed and repr(p) == "<kestmotion.Processor 320x240, closed, lossless>"
    for call in (lambda: p.process(pictures(1)[0], 1.0), lambda: p.add_region(id=2),
                 lambda: p.remove_region(1), lambda: p.wait(), p.reset):
        with pytest.raises(kestmotion.ClosedError, match="the processor is closed"):
            call()
    p.close()
    assert p.frames == 12 and p.regions == ()
    assert list(p.events()) == []


def test_close_leaves_undelivered_events_to_events():
    with kestmotion.Processor(W, H) as p:
        p.add_region(REGION)
        for i, frame in enumerate(pictures(12)):
            p.process(frame, i / scenes.FPS)
    assert p.closed
    assert [(e.state, e.frame) for e in p.events()] == [("motion", 10)]


def test_a_with_block_closes_on_an_exception_too():
    with pytest.raises(RuntimeError, match="stop"):
        with kestmotion.Processor(W, H) as p:
            p.add_region()
            raise RuntimeError("stop")
    assert p.closed


def test_wait_timeouts():
    with kestmotion.Processor(W, H) as p:
        assert p.wait(0) is True  # nothing handed over yet: all evaluated
        with pytest.raises(ValueError, match="timeout is seconds from 0"):
            p.wait(-1)


def test_reset_forgets_the_frames_and_keeps_the_regions():
    background = scenes.still(W, H)
    square = scenes.with_square(background, *SQUARE)

    def square_after(reset):
        with kestmotion.Processor(W, H) as p:
            p.add_region(REGION)
            for i in range(12):
                p.process(background, i / scenes.FPS)
            if reset:
                p.reset()
            for i in range(12, 30):
                p.process(square, i / scenes.FPS)
            p.wait()
            assert [r.id for r in p.regions] == [1]
            return [(e.state, e.frame) for e in p.events()]

    # The square comes with the first frame after the reset: compared only
    # with frames that show it too, it is no change.
    assert square_after(reset=False) == [("motion", 12)]
    assert square_after(reset=True) == []


def test_errors_are_the_packages():
    assert issubclass(kestmotion.LibraryError, kestmotion.Error)
    assert issubclass(kestmotion.RegionError, kestmotion.Error)
    assert issubclass(kestmotion.RegionError, ValueError)
    assert issubclass(kestmotion.ClosedError, kestmotion.Error)
    assert issubclass(kestmotion.EventsDroppedWarning, RuntimeWarning)
    assert kestmotion.TICKS_PER_SECOND == 10000000 and kestmotion.REGION_SLOTS == 3
