#!/usr/bin/env python3
"""The kestmotion element in real pipelines run by gst-launch-1.0.

  gst_pipeline_test.py clips KEST_MOTION PLUGIN_DIR ROOT   real clips: the
      element's messages equal the events kest-motion prints for the same file
      and regions, and the pipelines README.md and docs/gstreamer.md show with
      their output print that output
  gst_pipeline_test.py live PLUGIN_DIR                a live RTP stream from a
      GStreamer sender on 127.0.0.1: events arrive without waiting

Exits 77 (a skip for CTest) when gst-launch-1.0, a plugin or the clips are
missing. Every process is bounded in time and stopped by its own id.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

CLIPS = os.environ.get("KEST_CLIPS_DIR", "/var/cache/kest-clips")
SKIP = 77

# (clip, regions): the settings docs/tool.md shows for each clip.
CASES = [
    ("vtest.avi", ["id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8",
                   "id=2,interval=400,hold=2,block=32x32,radius=2,threshold=8,rect=0:11:7:17"]),
    ("tree.avi", ["id=1,interval=400,hold=2,radius=2,threshold=8"]),
    ("tree.avi", ["id=1,interval=400,hold=2,block=48x48,radius=8,threshold=20"]),
]

MESSAGE = re.compile(r'from element "[^"]*" \(element\): (kestmotion(?:-summary)?), (.*);\s*$')
FIELD = re.compile(r'([a-z-]+)=\((\w+)\)("(?:[^"\\]|\\.)*"|<[^>]*>|[^,]*)')


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def skip(text):
    print("SKIP: " + text)
    sys.exit(SKIP)


def fields(text):
    return {name: value for name, _, value in FIELD.findall(text)}


def element_messages(output):
    """Every kestmotion message that gst-launch-1.0 -m printed, in order."""
    found = []
    for line in output.splitlines():
        m = MESSAGE.search(line)
        if m:
            found.append((m.group(1), fields(m.group(2))))
    return found


def environment(plugin_dir):
    env = dict(os.environ)
    env["GST_PLUGIN_PATH"] = plugin_dir
    return env


def gst_launch_args(pipeline):
    # -m prints every bus message (and is silenced by -q).
    return ["gst-launch-1.0", "-m"] + pipeline


def ms(nanoseconds):
    value = int(nanoseconds) / 1e6
    return ("%.6f" % value).rstrip("0").rstrip(".")


def run_element(plugin_dir, clip, regions):
    pipeline = ["filesrc", "location=" + clip, "!", "decodebin", "!", "videoconvert", "!",
                "kestmotion"]
    pipeline += ["region%d=%s" % (i + 1, r) for i, r in enumerate(regions)]
    pipeline += ["!", "fakesink"]
    done = subprocess.run(gst_launch_args(pipeline), env=environment(plugin_dir),
                          capture_output=True, text=True, timeout=240)
    if done.returncode != 0:
        fail("gst-launch-1.0 on %s: status %d\n%s%s" % (clip, done.returncode, done.stdout,
                                                      done.stderr))
    events, summary = [], None
    for name, f in element_messages(done.stdout):
        if name == "kestmotion":
            events.append((int(f["region"]), "motion" if f["motion"] == "true" else "still",
                           int(f["frame"]), ms(f["pts"])))
        else:
            summary = f
    if summary is None:
        fail("%s: no kestmotion-summary message at EOS" % clip)
    return events, summary


def run_tool(tool, clip, regions):
    args = [tool]
    for r in regions:
        args += ["--region", r]
    done = subprocess.run(args + [clip], capture_output=True, text=True, timeout=240)
    if done.returncode != 0:
        fail("kest-motion on %s: status %d\n%s" % (clip, done.returncode, done.stderr))
    events, frames = [], None
    for line in done.stdout.splitlines():
        record = json.loads(line)
        if "region" in record:
            events.append((record["region"], record["state"], record["frame"],
                           ms(round(record["time_ms"] * 1e6))))
        elif "input" in record.get("summary", {}):
            frames = record["summary"]["input"]["frames_fed"]
    return events, frames


def check_clips(tool, plugin_dir):
    missing = [c for c, _ in CASES if not os.path.isfile(os.path.join(CLIPS, c))]
    if missing:
        skip("clips missing in %s: %s (scripts/fetch-test-clips)" % (CLIPS, ", ".join(missing)))
    for clip, regions in CASES:
        path = os.path.join(CLIPS, clip)
        expected, frames = run_tool(tool, path, regions)
        got, summary = run_element(plugin_dir, path, regions)
        if not expected:
            fail("%s %s: kest-motion reports no event; the comparison would show nothing" %
                 (clip, regions))
        if got != expected:
            fail("%s %s:\n  kest-motion: %s\n  kestmotion:  %s" % (clip, regions, expected, got))
        if int(summary["frames"]) != frames or summary["refused"] != "0":
            fail("%s: summary %s, kest-motion fed %d frames" % (clip, summary, frames))
        if summary["live"] != "false" or int(summary["waits"]) != frames:
            fail("%s: a file must be scanned waiting for every buffer: %s" % (clip, summary))
        print("ok: %s, %d regions: %d events equal to kest-motion's" %
              (clip, len(regions), len(got)))


def check_docs(root, plugin_dir):
    """Each gst-launch-1.0 command shown with its output (a shell block, then a
    plain block) prints that output; commands on cameras and streams aside."""
    checked = 0
    for doc in ("README.md", "docs/gstreamer.md"):
        text = open(os.path.join(root, doc)).read()
        blocks = re.findall(r"```(\w*)\n(.*?)```", text, re.S)
        for (lang, body), (next_lang, expected) in zip(blocks, blocks[1:]):
            if lang != "sh" or next_lang != "" or "kestmotion" not in body:
                continue
            run = body.replace("GST_PLUGIN_PATH=build/release/gst/plugin",
                               "GST_PLUGIN_PATH='%s'" % plugin_dir)
            run = run.replace("/var/cache/kest-clips", CLIPS)
            done = subprocess.run(["bash", "-c", "set -o pipefail\n" + run], cwd=root,
                                  capture_output=True, text=True, timeout=240)
            if done.stdout != expected:
                fail("%s: the output differs for\n%s--- shown\n%s--- printed\n%s%s" %
                     (doc, body, expected, done.stdout, done.stderr))
            checked += 1
    if checked == 0:
        fail("no pipeline with its output found in README.md or docs/gstreamer.md")
    print("ok: %d documented pipeline(s) print what they show" % checked)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process, sig, seconds):
    """Signals one process by its id and waits for it; kills it when it hangs."""
    if process.poll() is None:
        process.send_signal(sig)
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    text = lambda b: b.decode("utf-8", "replace") if isinstance(b, bytes) else (b or "")
    return text(out), text(err)


def read_until(process, pattern, seconds):
    """Lines of the process's output until one matches, within a time limit."""
    deadline = time.monotonic() + seconds
    lines = []
    fd = process.stdout.fileno()
    os.set_blocking(fd, False)
    pending = ""
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 65536).decode("utf-8", "replace")
        except BlockingIOError:
            chunk = None
        if chunk:
            pending += chunk
            *complete, pending = pending.split("\n")
            lines += complete
            if any(re.search(pattern, line) for line in complete):
                return lines, True
        elif chunk == "" or process.poll() is not None:
            break
        else:
            time.sleep(0.05)
    return lines, False


def check_live(plugin_dir):
    clip = os.path.join(CLIPS, "vtest.avi")
    if not os.path.isfile(clip):
        skip("vtest.avi missing in %s (scripts/fetch-test-clips)" % CLIPS)
    port = free_udp_port()
    env = environment(plugin_dir)
    # The sender plays the clip in real time (sync on the clock) as RTP/JPEG.
    sender = subprocess.Popen(
        ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "decodebin", "!",
         "videoconvert", "!", "jpegenc", "!", "rtpjpegpay", "!", "udpsink", "host=127.0.0.1",
         "port=%d" % port, "sync=true"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    receiver = subprocess.Popen(
        gst_launch_args(["-e", "udpsrc", "address=127.0.0.1", "port=%d" % port,
                         "caps=application/x-rtp,media=video,clock-rate=90000,"
                         "encoding-name=JPEG,payload=26",
                         "!", "rtpjpegdepay", "!", "jpegdec", "!", "videoconvert", "!",
                         "kestmotion", "region1=id=1,interval=200,hold=2", "!", "fakesink"]),
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        lines, seen = read_until(receiver, r"\(element\): kestmotion, .*motion=\(boolean\)true",
                                 30)
        if not seen:
            out, err = stop(receiver, signal.SIGINT, 10)
            fail("no motion message from the live stream within 30 s\n%s\n%s" %
                 ("\n".join(lines) + out, err))
        # A little more of the stream, then the interruption, which
        # gst-launch-1.0 -e turns into EOS: the summary follows.
        more, _ = read_until(receiver, r"(?!)", 2)
        lines += more
        out, err = stop(receiver, signal.SIGINT, 20)
    finally:
        stop(receiver, signal.SIGKILL, 5)
        stop(sender, signal.SIGINT, 10)
    messages = element_messages("\n".join(lines) + "\n" + out)
    summaries = [f for name, f in messages if name == "kestmotion-summary"]
    events = [f for name, f in messages if name == "kestmotion"]
    if len(summaries) != 1:
        fail("live: expected one summary after EOS, got %d\n%s" % (len(summaries), err))
    summary = summaries[0]
    if summary["live"] != "true" or summary["waits"] != "0":
        fail("live: the element waited on a live stream: %s" % summary)
    if int(summary["frames"]) < 3 or summary["refused"] != "0":
        fail("live: too few frames taken: %s" % summary)
    first = events[0]
    if first["region"] != "1" or first["motion"] != "true" or first["running-time"] == "0":
        fail("live: first event %s" % first)
    print("ok: live RTP stream on 127.0.0.1:%d: %d frames, first motion at running time %s ms"
          % (port, int(summary["frames"]), ms(first["running-time"])))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("clips", "live"):
        print(__doc__)
        return 2
    if shutil.which("gst-launch-1.0") is None:
        skip("gst-launch-1.0 missing (gstreamer1.0-tools)")
    if sys.argv[1] == "clips":
        check_clips(sys.argv[2], sys.argv[3])
        check_docs(sys.argv[4], sys.argv[3])
    else:
        check_live(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
