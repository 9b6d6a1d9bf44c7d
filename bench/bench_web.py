#!/usr/bin/env python3
"""What the web page costs a camera, and how far it lags, in one run.

    bench_web.py [--service] [BUILD_DIR] [SECONDS] [ROUNDS]    default build/release, 30 s, 3

One 1080p camera: vtest.avi scaled to 1920x1080 at 25 fps with a camera's
sensor noise, as H.264 at 4 Mbit/s, what an IP camera streams at that size
(made once with ffmpeg into $TMPDIR/kest-bench/vtest-1080p25-4M.mp4), fed in real time
(--speed 1) with three full-frame regions (16x16 blocks, radius 2,
threshold 8, intervals 200, 400 and 1000 ms). Three kest-motion processes
run side by side on it, started together:

  plain        without --http
  idle         with --http, nobody watching
  control      the same as idle, for the noise between two equal processes
  watched      with --http and two headless Chromium pages open on it

With --service the processes are kest-motiond, each with one camera that
reads the clip as a live stream (ffmpeg -re sending it as MPEG-TS over UDP
on 127.0.0.1, its packets copied, one sender a process and not counted),
the same three regions, no clips, and [web] on 127.0.0.1 for all but plain.

After 10 s of warm-up each process's CPU (user + system, every thread, from
/proc) is taken over SECONDS; ROUNDS rounds (default 3), the roles of
idle, control and watched taken in turn (each on its own port). Then the two pages' lag: how
long after its frame arrived each page showed the picture and the failing
blocks (the page's own figures, medians of its last 50, read every 5 s).
The figures the page is held to: the watched process at most 5 % above the
idle one, and each page's median lag at most 300 ms.
"""
import os
import json
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REGIONS = ["id=1,interval=200,block=16x16,radius=2,threshold=8",
           "id=2,interval=400,block=16x16,radius=2,threshold=8",
           "id=3,interval=1000,block=16x16,radius=2,threshold=8"]
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1400,1000"]
TICKS = os.sysconf("SC_CLK_TCK")


def clip():
    folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kest-bench")
    out = os.path.join(folder, "vtest-1080p25-4M.mp4")
    if os.path.exists(out) and os.path.getsize(out) > 0:
        return out
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(os.environ.get("KEST_CLIPS_DIR", "/var/cache/kest-clips"), "vtest.avi")
    print("bench_web: making " + out, file=sys.stderr)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source,
                    "-vf", "scale=1920:1080,fps=25,noise=alls=6:allf=t", "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                    "-pix_fmt", "yuv420p", "-f", "mp4", out + ".part"], check=True)
    os.rename(out + ".part", out)
    return out


class Tool:
    def __init__(self, tool, video, http):
        args = [tool, "--speed", "1", "--quiet", "--no-progress"]
        for region in REGIONS:
            args += ["--region", region]
        if http:
            args += ["--http", "127.0.0.1:0"]
        self.process = subprocess.Popen(args + [video], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.url = None
        if http:
            deadline = time.monotonic() + 60
            while self.url is None and time.monotonic() < deadline:
                match = re.search(r"web page at (\S+)", self.process.stderr.readline())
                if match:
                    self.url = match.group(1)
            if self.url is None:
                raise SystemExit("bench_web: kest-motion gave no address")
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service(Tool):
    """kest-motiond with one live camera on the clip, its own sender."""

    def __init__(self, service, video, http):
        port = free_udp_port()
        url = "udp://127.0.0.1:%d" % port
        self.sender = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", video,
             "-an", "-c", "copy", "-f", "mpegts", url + "?pkt_size=1316"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.folder = tempfile.mkdtemp(prefix="kest-bench-motiond-")
        config = "[clips]\nenabled = false\n"
        if http:
            config += "[web]\nlisten = \"127.0.0.1:0\"\n"
        config += "[[camera]]\nname = \"cam\"\nurl = \"%s\"\nregion = [ %s ]\n" % (
            url, ", ".join('"%s"' % r for r in REGIONS))
        path = os.path.join(self.folder, "kest-motiond.toml")
        with open(path, "w") as f:
            f.write(config)
        self.process = subprocess.Popen([service, path], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.url = None
        wanted = "web page serving" if http else "camera up"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("msg") == wanted:
                self.url = entry.get("url")
                break
        else:
            raise SystemExit("bench_web: kest-motiond did not start")
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def stop(self):
        Tool.stop(self)
        self.sender.terminate()
        self.sender.wait(timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)


def browsers(count):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    started = []
    for _ in range(count):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="kest-bench-web-"))
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        started.append(webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                                        options=options))
    return started


def one_round(make, video, seconds, turn):
    started = []
    pages = []
    try:
        for http in (False, True, True, True):
            started.append(make(video, http))
        plain, served = started[0], started[1:]
        watched = served[turn % 3]
        idle = served[(turn + 1) % 3]
        control = served[(turn + 2) % 3]
        pages = browsers(2)
        for page in pages:
            page.get(watched.url)
        time.sleep(10)  # warm-up: the pages load and the pictures flow
        start = {t: t.cpu_seconds() for t in (plain, idle, control, watched)}
        lags = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(5)
            for page in pages:
                lags.append(page.execute_script("return window.kestPage.lag()"))
        cpu = {t: (t.cpu_seconds() - start[t]) / (time.monotonic() - t0) for t in start}
        return cpu[plain], cpu[idle], cpu[control], cpu[watched], lags
    finally:
        for page in pages:
            page.quit()
        for t in started:
            t.stop()


def main():
    args = sys.argv[1:]
    service = "--service" in args
    args = [a for a in args if a != "--service"]
    build = args[0] if len(args) > 0 else "build/release"
    seconds = float(args[1]) if len(args) > 1 else 30
    rounds = int(args[2]) if len(args) > 2 else 3
    if service:
        program = os.path.join(build, "tools", "kest-motiond")
        def make(video, http): return Service(program, video, http)
    else:
        program = os.path.join(build, "tools", "kest-motion")
        def make(video, http): return Tool(program, video, http)
    video = clip()
    print("bench_web: %s, %s, 1920x1080 at 25 fps in real time, three full-frame regions; "
          "%g s a round" % (os.path.basename(program), video, seconds))
    print("%-6s %8s %8s %8s %8s %9s %9s %16s %16s" % (
        "round", "plain", "idle", "control", "watched", "+control", "+watched",
        "picture lag ms", "blocks lag ms"))
    added = []
    points = []
    for turn in range(rounds):
        plain, idle, control, watched, lags = one_round(make, video, seconds, turn)
        pictures = [l["picture"] for l in lags if l["picture"] is not None]
        blocks = [l["blocks"] for l in lags if l["blocks"] is not None]
        added.append((watched / idle - 1) * 100)
        points.append((watched - idle) * 100)
        print("%-6d %7.1f%% %7.1f%% %7.1f%% %7.1f%% %8.1f%% %8.1f%% %16s %16s" % (
            turn + 1, plain * 100, idle * 100, control * 100, watched * 100,
            (control / idle - 1) * 100, added[-1],
            "%.0f (%.0f-%.0f)" % (statistics.median(pictures), min(pictures), max(pictures)),
            "%.0f (%.0f-%.0f)" % (statistics.median(blocks), min(blocks), max(blocks))))
    print("CPU: percent of one core, every thread of the process; +control, +watched: against "
          "idle; lag: the medians the pages reported, median of them (least-most)")
    print("watched against idle, median of the rounds: %+.1f %% (%+.2f %% of one core)"
          % (statistics.median(added), statistics.median(points)))


if __name__ == "__main__":
    main()
