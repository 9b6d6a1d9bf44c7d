"""Regions: every --region key's rule, with the tool's own message for it
(kest-motion is asked for each case), in the text form and as keyword
arguments; the defaults; the settings as parsed."""
import re
import subprocess

import pytest

import kestmotion

W, H = 320, 240  # a grid of 20 x 15 blocks of 16 x 16

# (region text, the same as keyword arguments or None): each is refused.
REFUSED = [
    ("id=x", dict(id="x")),
    ("id=2147483648", dict(id=2 ** 31)),
    ("interval=1001", dict(interval=1001)),
    ("interval=-1", dict(interval=-1)),
    ("interval=2.5", dict(interval=2.5)),
    ("hold=0", dict(hold=0)),
    ("hold=31", dict(hold=31)),
    ("block=20x16", dict(block=(20, 16))),
    ("block=16", dict(block=16)),
    ("block=0x16", dict(block="0x16")),
    ("block=65536x16", dict(block=(65536, 16))),
    ("block=512x512", dict(block=(512, 512))),
    ("radius=40", dict(radius=40)),
    ("radius=two", dict(radius="two")),
    ("threshold=21", dict(threshold=21)),
    ("rect=1:2:0:3", dict(rect=(1, 2, 0, 3))),
    ("rect=0:0:1", dict(rect=(0, 0, 1))),
    ("rect=0:0:20:0", dict(rect=(0, 0, 20, 0))),
    ("rect=0:15:0:15", dict(rect="0:15:0:15")),
    ("map=", dict(map="")),
    ("map=/nonexistent/kest.map", dict(map="/nonexistent/kest.map")),
    ("edge=yes", dict(edge="yes")),
    ("edge=1", dict(edge=1)),
    ("light=None", dict(light=None)),
    ("every-block=maybe", dict(every_block="maybe")),
    ("min-blocks=0", dict(min_blocks=0)),
    ("min-blocks=301", dict(min_blocks=301)),
    ("min-blocks=2,rect=0:0:0:0", dict(min_blocks=2, rect=(0, 0, 0, 0))),
    ("min-duration=60001", dict(min_duration=60001)),
    ("min-duration=-5", dict(min_duration=-5)),
    ("foo=1", dict(foo=1)),
    ("interval", None),
    ("=200", None),
    ("id=1,,hold=2", None),
    ("", None),
]


def tool_message(tool, regions, tmp_path):
    """What kest-motion says of these regions over a frame of W x H, in the
    package's words: the region is an argument here, not the --region option."""
    frame = tmp_path / "frame.yuv"
    frame.write_bytes(bytes(2 * W * H))
    args = [tool, "--raw", "--size", "%dx%d" % (W, H)]
    for text in regions:
        args += ["--region", text]
    run = subprocess.run(args + [str(frame)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=60)
    assert run.returncode == 2, run.stderr
    first = run.stderr.splitlines()[0]
    assert first.startswith("kest-motion: ")
    message = first[len("kest-motion: "):]
    message = re.sub(r"^--region: ", "", message)
    return re.sub(r"^--region id=", "region id=", message)


@pytest.mark.parametrize("text,keys", REFUSED, ids=[c[0] or "empty" for c in REFUSED])
def test_refused_as_the_tool_refuses(tool, tmp_path, text, keys):
    expected = tool_message(tool, [text], tmp_path)
    with kestmotion.Processor(W, H) as p:
        with pytest.raises(kestmotion.RegionError) as refused:
            p.add_region(text)
        assert str(refused.value) == expected
        if keys is not None:
            with pytest.raises(kestmotion.RegionError) as refused:
                p.add_region(**keys)
            assert str(refused.value) == expected
        assert p.regions == ()


def test_a_map_file_is_read_and_checked_as_the_tool_does(tool, tmp_path):
    bad = tmp_path / "bad.map"
    bad.write_text("# one row too short\n" + "2/8 " * 19 + "\n")
    good = tmp_path / "good.map"
    good.write_text("\n".join(" ".join(["2/8"] * 10 + ["-"] * 10) for _ in range(15)) + "\n")
    with kestmotion.Processor(W, H) as p:
        with pytest.raises(kestmotion.RegionError) as refused:
            p.add_region(map=bad)
        assert str(refused.value) == tool_message(tool, ["map=%s" % bad], tmp_path)
        region = p.add_region(map=good, id=4)
        assert (region.map, region.tested) == (str(good), 150)


def test_ids_once_and_at_most_three_regions(tool, tmp_path):
    with kestmotion.Processor(W, H) as p:
        p.add_region(id=1)
        with pytest.raises(kestmotion.RegionError) as refused:
            p.add_region(id=1, interval=400)
        assert str(refused.value) == tool_message(tool, ["id=1", "id=1,interval=400"], tmp_path)
        p.add_region(id=2)
        p.add_region(id=3)
        with pytest.raises(kestmotion.RegionError) as refused:
            p.add_region(id=4)
        assert str(refused.value) == tool_message(tool, ["id=%d" % i for i in range(1, 5)],
                                                  tmp_path)
        assert [r.id for r in p.regions] == [1, 2, 3]
        p.remove_region(2)
        assert [r.id for r in p.regions] == [1, 3]
        p.add_region(id=4)
        with pytest.raises(kestmotion.RegionError, match="no region has id=2"):
            p.remove_region(2)


def defaults_of_help():
    """Each key's default as REGION_KEYS (the tool's --help) states it: a
    line per key, its text going on in lines indented further."""
    keys = {}
    for line in kestmotion.REGION_KEYS.splitlines():
        m = re.match(r"  ([a-z-]+)=", line)
        if m:
            key = m.group(1).replace("-", "_")
            keys[key] = line
        elif line.strip():
            keys[key] += " " + line.strip()
    found = {key: re.search(r"default ([^)]+)\)", text) for key, text in keys.items()}
    return {key: m.group(1) for key, m in found.items() if m}


def test_the_defaults_are_the_tools():
    stated = defaults_of_help()
    assert set(stated) == {"id", "interval", "hold", "block", "radius", "threshold", "edge",
                           "light", "mean", "half_pixel", "noise_floor", "shake", "specks",
                           "min_blocks", "min_duration", "every_block"}
    with kestmotion.Processor(W, H) as p:
        region = p.add_region()
    switches = ("edge", "light", "mean", "half_pixel", "every_block")
    as_text = {key: "on" if getattr(region, key) else "off" for key in switches}
    as_text["block"] = "%dx%d" % region.block
    for key, value in stated.items():
        assert as_text.get(key, str(getattr(region, key))) == value, key
    assert (region.rect, region.map, region.columns, region.rows, region.tested) == \
        (None, None, 20, 15, 300)


def test_text_and_keys_are_one_region():
    with kestmotion.Processor(W, H) as p:
        by_text = p.add_region("id=1,interval=400,hold=3,block=32x48,radius=4,threshold=12,"
                               "rect=1:1:5:3,edge=off,light=on,min-blocks=2,min-duration=120,"
                               "every-block=on")
        by_keys = p.add_region(id=2, interval=400, hold=3, block=(32, 48), radius=4,
                               threshold=12, rect=(1, 1, 5, 3), edge=False, light=True,
                               min_blocks=2, min_duration=120, every_block=True)
        both = p.add_region("id=3,interval=400", hold=3, block="32x48", radius=4, threshold=12,
                            rect="1:1:5:3", edge="off", light="on", **{"min-blocks": 2},
                            min_duration=120, every_block="on")
    fields = ("interval", "hold", "block", "radius", "threshold", "rect", "edge", "light",
              "min_blocks", "min_duration", "every_block", "columns", "rows", "tested")
    for region in (by_keys, both):
        assert [getattr(region, f) for f in fields] == [getattr(by_text, f) for f in fields]
    assert [getattr(by_text, f) for f in fields] == \
        [400, 3, (32, 48), 4, 12, (1, 1, 5, 3), False, True, 2, 120, True, 10, 5, 15]
    assert by_keys.text == ("id=2,interval=400,hold=3,block=32x48,radius=4,threshold=12,"
                            "rect=1:1:5:3,edge=off,light=on,min-blocks=2,min-duration=120,"
                            "every-block=on")


def test_a_value_with_a_comma_is_refused():
    with kestmotion.Processor(W, H) as p:
        with pytest.raises(kestmotion.RegionError, match="a value holds no ','"):
            p.add_region(map="a,b.map")
        with pytest.raises(TypeError):
            p.add_region(200)
