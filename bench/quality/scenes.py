"""The benchmark's scenes: crops of the real clips with nuisances made by
ffmpeg's filters, each rendered once into the cache as lossless grey video
(FFV1), so that every detector reads exactly the same frames.

A scene is one crop under one nuisance. Crops:

- lawn: vtest.avi x 8..439, y 376..567 (432 x 192), frames 0..479. Nobody
  walks there in those frames (people cross the lawn from frame ~500 on), so
  every frame a detector reports in motion is a false alarm.
- path: vtest.avi x 96..351, y 136..311 (256 x 176), all 795 frames: the
  footpath, where people walk in about four frames of five; path-truth.txt
  says which.
- tree: tree.avi as it is (320 x 240, 68 frames at irregular times): leaves
  in the wind in frames 0..52 (empty), a hand in frames 54..67.

A shaking camera is a crop whose offset moves every frame, so the crops keep
4 pixels of margin on every side.
"""

import dataclasses
import os
import subprocess

FPS = 10  # vtest.avi


@dataclasses.dataclass(frozen=True)
class Crop:
    name: str
    x: int
    y: int
    w: int
    h: int
    frames: int  # from frame 0


LAWN = Crop("lawn", 8, 376, 432, 192, 480)
PATH = Crop("path", 96, 136, 256, 176, 795)
CROPS = (LAWN, PATH)


@dataclasses.dataclass(frozen=True)
class Nuisance:
    name: str
    label: str  # for the table
    # The filters after the crop, on grey frames (None: none).
    filters: str = ""
    # Camera shake: the crop's offset in each direction, up to +-shake pixels,
    # a new one every frame.
    shake: int = 0
    # The camera's whole picture as low-bitrate H.264 with a keyframe every
    # gop frames, cropped after decoding.
    gop: int = 0


def _hash(n_expr, salt):
    """A pseudo-random number in [0, 1) per frame, the same on every run."""
    return f"mod(abs(sin(({n_expr})*12.9898+{salt})*43758.5453),1)"


def _speck_layer(threshold, stretch, speed, seed, c, bright, grow=""):
    """A layer of bright specks (snow) or streaks (rain) falling `speed`
    pixels a frame: a fixed random pattern, scrolled down and wrapped. Only
    the brightest samples of uniform noise (ffmpeg's noise of strength 100 on
    mid grey spans 76..175) become specks, 0.77 % of them; a streak
    is a speck stretched `stretch` times vertically."""
    rows = c.h // stretch
    return (
        f"color=c=0x808080:s={c.w}x{rows}:r={FPS},format=yuv420p,"
        f"noise=c0s=100:c0f=u:all_seed={seed},"
        f"lutyuv=y='if(gt(val,{threshold}),{bright},0)':u=128:v=128{grow},"
        f"scale={c.w}:{rows * stretch}:flags=neighbor,"
        f"scroll=v={speed / (rows * stretch):.6f}"
    )


NUISANCES = (
    Nuisance("clean", "none (the clip as it is)"),
    Nuisance(
        "night",
        "night: dark, strong temporal sensor noise",
        "lutyuv=y='val*0.35',noise=c0s=20:c0f=t:all_seed=11",
    ),
    Nuisance(
        "night-half",
        "night: dark, half that noise",
        "lutyuv=y='val*0.35',noise=c0s=10:c0f=t:all_seed=12",
    ),
    Nuisance("h264-2s", "H.264 150 kbit/s, keyframe every 2 s", gop=2 * FPS),
    Nuisance("h264-10s", "H.264 150 kbit/s, keyframe every 10 s", gop=10 * FPS),
    Nuisance("shake-1", "vibration +-1 px every frame", shake=1),
    Nuisance("shake-2", "vibration +-2 px every frame", shake=2),
    Nuisance("shake-3", "vibration +-3 px every frame", shake=3),
    Nuisance("shake-4", "vibration +-4 px every frame", shake=4),
    Nuisance("snow", "falling snow (small bright flakes)", "@snow"),
    Nuisance("rain", "rain (faint streaks)", "@rain"),
    Nuisance(
        "focus",
        "focus hunting: 0.8 s of blur every 10 s",
        "gblur=sigma=3:enable='lt(mod(t+5,10),0.8)'",
    ),
    Nuisance(
        "light-step",
        "light step: 25 % brighter from 12 s to 30 s",
        "lutyuv=y='clip(val*1.25,0,255)':enable='between(t,12,30)'",
    ),
    Nuisance(
        "drift",
        "light drift: +-30 % over 40 s",
        "geq=lum='clip(p(X,Y)*(1+0.3*sin(2*PI*T/40)),0,255)'",
    ),
    Nuisance(
        "cloud",
        "cloud shadow (45 % darker, soft edge) crossing at 20 px/s",
        "geq=lum='p(X,Y)*(1-0.45/(1+exp(-(X-20*T+100)/25))/(1+exp((X-20*T-300)/25)))'",
    ),
    Nuisance(
        "flicker",
        "flicker: gain +-6 % from frame to frame",
        "geq=lum='clip(p(X,Y)*(1+0.06*(2*" + _hash("N", 1.7) + "-1)),0,255)'",
    ),
    Nuisance(
        "ir-switch",
        "IR day/night switch at 20 s (grey, brighter, flatter)",
        "lutyuv=y='clip(60+val*0.9,0,255)':enable='gte(t,20)'",
    ),
)


def nuisance(name):
    for n in NUISANCES:
        if n.name == name:
            return n
    raise KeyError(name)


def _shaken_crop(c, shake):
    if shake == 0:
        return f"crop={c.w}:{c.h}:{c.x}:{c.y}:exact=1"
    span = 2 * shake + 1
    dx = f"floor({span}*{_hash('n', 0.31)})-{shake}"
    dy = f"floor({span}*{_hash('n', 0.77)})-{shake}"
    return f"crop={c.w}:{c.h}:'{c.x}+{dx}':'{c.y}+{dy}':exact=1"


def _layers(kind, c):
    """The input graph of a speck layer and how it is laid over the scene."""
    if kind == "@snow":
        # Flakes of 3 x 3 pixels, white, falling 5 px a frame.
        return _speck_layer(174, 1, 5, 5, c, 255, ",dilation"), "blend=all_mode=lighten"
    # Streaks 1 pixel wide and 8 long, +60 levels, falling 24 px a frame.
    return _speck_layer(174, 8, 24, 6, c, 60), "blend=all_mode=addition"


# The scene's luma, exactly as the filters left it, as grey video.
LUMA = "extractplanes=y"


def filter_graph(clip, c, n):
    """The ffmpeg filter graph that makes scene (c, n) from the clip."""
    base = f"[0:v]{_shaken_crop(c, n.shake)},format=yuv420p"
    if n.filters.startswith("@"):
        layer, mode = _layers(n.filters, c)
        return f"{base}[s];{layer}[l];[s][l]{mode}:shortest=1,{LUMA}[out]"
    if n.filters:
        base += "," + n.filters
    return f"{base},{LUMA}[out]"


def _run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}\n{r.stderr}")


def _camera_h264(clips_dir, cache, gop):
    """The whole clip as a cheap camera sends it: H.264 at a constant 150
    kbit/s (a 1 s buffer), without B-frames or look-ahead (a live encoder),
    a keyframe every gop frames and none forced by scene cuts."""
    out = os.path.join(cache, f"vtest-h264-g{gop}.mp4")
    if not os.path.exists(out):
        tmp = out + ".tmp.mp4"
        _run(
            ["ffmpeg", "-v", "error", "-y", "-i", os.path.join(clips_dir, "vtest.avi")]
            + ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-tune", "zerolatency"]
            + ["-b:v", "150k", "-maxrate", "150k", "-bufsize", "150k", "-g", str(gop)]
            + ["-sc_threshold", "0", "-threads", "1", tmp]
        )
        os.replace(tmp, out)
    return out


def render(clips_dir, cache, c, n):
    """Renders the scene into the cache once; its path."""
    out = os.path.join(cache, f"{c.name}-{n.name}.mkv")
    if os.path.exists(out):
        return out
    tmp = out + ".tmp.mkv"
    src = os.path.join(clips_dir, "vtest.avi")
    if n.gop:
        src = _camera_h264(clips_dir, cache, n.gop)
    graph = filter_graph(src, c, n)
    _run(
        ["ffmpeg", "-v", "error", "-y", "-i", src, "-filter_complex", graph, "-map", "[out]"]
        + ["-frames:v", str(c.frames), "-r", str(FPS), "-c:v", "ffv1", "-pix_fmt", "gray", tmp]
    )
    os.replace(tmp, out)
    return out
