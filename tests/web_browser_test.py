#!/usr/bin/env python3
"""The web page in a real browser: headless Chromium, driven by Selenium,
opens the page of kest-motion --http fed with vtest.avi in real time (--speed
1), and a person's steps are taken one after the other: the picture appears;
the failing blocks appear where people walk, as the library reports them; a
rectangle painted as ignored and applied stops those blocks from failing (in
the API's block report and on the page); the heat map and a calibration
proposal are shown, and the proposal changes nothing until it is used; the
region is saved, and a run started again with the saved --region line
reloads the same map, on the page and in the API, which also exports it.
Given kest-motiond too, the service's page is opened on a live camera (the
clip sent in real time as MPEG-TS over UDP on 127.0.0.1): its picture
appears and its failing blocks are the API's.

Every wait is bounded and fails the test when its bound passes; each step's
screenshot is kept in the folder given as the third argument. Exits 77
(skipped) without the clips (scripts/fetch-test-clips puts them in
$KEST_CLIPS_DIR, by default /var/cache/kest-clips) or ffmpeg, or when
Chromium cannot start.

usage: web_browser_test.py KEST_MOTION SHOTS_DIR [KEST_MOTIOND]
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
WAIT = 90  # seconds: generous, for a loaded machine; every wait fails past it
CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1400,1000",
]
REGION = "id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8"
IGNORED = 0x00FF


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


class Failure(Exception):
    pass


def wait_for(what, check, bound=WAIT, pause=0.1):
    """Calls check until it returns something true; fails past the bound."""
    deadline = time.monotonic() + bound
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("waited %d s for %s" % (bound, what))
        time.sleep(pause)


class Tool:
    """kest-motion --http on a clip in real time; its stderr is read on a
    thread of its own, so that the page's address is found and nothing
    blocks on a full pipe."""

    def __init__(self, tool, clip, save_dir, region):
        self.process = subprocess.Popen(
            [tool, "--speed", "1", "--http", "127.0.0.1:0", "--http-save", save_dir,
             "--region", region, clip],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        match = wait_for("the page's address on kest-motion's stderr",
                         lambda: self._find(r"web page at (http://\S+)"))
        self.url = match.group(1)

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append(line)

    def _find(self, pattern):
        if self.process.poll() is not None:
            raise Failure("kest-motion ended: " + "".join(self.lines))
        with self.lock:
            for line in self.lines:
                match = re.search(pattern, line)
                if match:
                    return match
        return None

    def api(self, path):
        with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=30) as answer:
            body = answer.read()
            kind = answer.headers.get("Content-Type", "")
            return json.loads(body) if kind.startswith("application/json") else body.decode()

    NAME = "kest-motion"
    ENDED = 130  # the status of a run ended as Ctrl-C would end it

    def stop(self):
        """Ends the run with SIGTERM; it must end with the status it says it
        does, with no sanitizer's report on its stderr."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=60)
                raise Failure("%s did not end within 60 s of SIGTERM" % self.NAME)
        self.reader.join(timeout=60)
        text = "".join(self.lines)
        if self.process.returncode != self.ENDED or re.search(r"Sanitizer|runtime error", text):
            raise Failure("%s ended with status %d:\n%s" % (self.NAME, self.process.returncode, text))


class MotionService(Tool):
    """kest-motiond with [web] on 127.0.0.1 and one live camera: the clip
    sent by ffmpeg in real time over UDP, as H.264 (an IP camera's stream)."""

    def __init__(self, motiond, clip, work):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            url = "udp://127.0.0.1:%d" % s.getsockname()[1]
        self.sender = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-an", "-c:v", "libx264",
             "-preset", "ultrafast", "-tune", "zerolatency", "-g", "20", "-pix_fmt", "yuv420p",
             "-f", "mpegts", url + "?pkt_size=1316"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        config = os.path.join(work, "kest-motiond.toml")
        with open(config, "w") as f:
            f.write('[clips]\nenabled = false\n[web]\nlisten = "127.0.0.1:0"\n'
                    '[[camera]]\nname = "vtest"\nurl = "%s"\nregion = [ "%s" ]\n' % (url, REGION))
        self.process = subprocess.Popen([motiond, config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        match = wait_for("the page's address in kest-motiond's log",
                         lambda: self._find(r'"msg":"web page serving".*"url":"(http://[^"]+)"'))
        self.url = match.group(1)

    NAME = "kest-motiond"
    ENDED = 0

    def stop(self):
        self.sender.terminate()
        self.sender.wait(timeout=60)
        Tool.stop(self)


def start_browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        skip("no Selenium (python3-selenium): %s" % e)
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        skip("no Chromium or chromedriver on PATH (Debian: chromium, chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    profile = tempfile.mkdtemp(prefix="kest-web-chromium-")
    options.add_argument("--user-data-dir=" + profile)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
    try:
        browser = webdriver.Chrome(service=Service(driver), options=options)
    except Exception as e:  # any failure to start is a skip, said as it is
        shutil.rmtree(profile, ignore_errors=True)
        skip("Chromium cannot start: %s" % str(e).splitlines()[0])
    browser.set_page_load_timeout(WAIT)
    browser.set_script_timeout(WAIT)
    return browser, profile


def looped_clip(clips, work):
    """vtest.avi three times over (240 s), so that a slow machine does not
    reach the end of the input before the steps are done."""
    source = os.path.join(clips, "vtest.avi")
    if not os.path.exists(source):
        skip("no %s (scripts/fetch-test-clips)" % source)
    if not shutil.which("ffmpeg"):
        skip("no ffmpeg")
    looped = os.path.join(work, "vtest-looped.avi")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "2", "-i", source,
                    "-c", "copy", looped], check=True, timeout=300)
    return looped


class Steps:
    def __init__(self, tool_path, clip, shots, work):
        self.tool_path = tool_path
        self.clip = clip
        self.shots = shots
        self.save_dir = os.path.join(work, "saved")
        self.browser, self.profile = start_browser()
        self.tool = None
        self.step = 0

    def shot(self, name):
        self.step += 1
        path = os.path.join(self.shots, "%d-%s.png" % (self.step, name))
        self.browser.save_screenshot(path)
        print("screenshot: " + path)

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def open(self, region):
        self.tool = Tool(self.tool_path, self.clip, self.save_dir, region)
        self.camera = self.tool.api("/api/cameras")["cameras"][0]["name"]
        self.browser.get(self.tool.url)

    def open_service(self, motiond, work):
        self.tool = MotionService(motiond, self.clip, work)
        self.camera = "vtest"
        self.browser.get(self.tool.url)

    def region_api(self, tail=""):
        return self.tool.api("/api/cameras/%s/regions/1%s" % (self.camera, tail))

    def picture_appears(self):
        wait_for("the picture", lambda: self.js("return window.kestPage && window.kestPage.pictureSequence() >= 0"))
        self.grid = self.region_api()["grid"]
        self.shot("picture")

    def failing_blocks_appear(self):
        # A report the API gives must be the one the page shows for that
        # evaluation: the library's failing blocks, drawn over the picture.
        def same_as_api():
            report = self.region_api("/blocks")["report"]
            if not report or report["failing"] == 0:
                return None
            shown = wait_for("the page to show the evaluation at %s ms" % report["time_ms"],
                             lambda: [r for r in self.js("return window.kestPage.shown(1)")
                                      if r["time_ms"] >= report["time_ms"]])
            match = [r for r in shown if r["time_ms"] == report["time_ms"]]
            return (report, match[0]) if match else None
        report, shown = wait_for("failing blocks on the page as the API reports them", same_as_api)
        if sorted(shown["blocks"]) != sorted(report["failing_blocks"]):
            raise Failure("the page shows %s, the API %s" % (shown["blocks"], report["failing_blocks"]))
        blocks = self.grid["columns"] * self.grid["rows"]
        if not 0 < len(report["failing_blocks"]) < blocks // 4:
            raise Failure("%d failing blocks of %d: not people walking" % (report["failing"], blocks))
        drawn = json.loads(self.js("return document.getElementById('overlay').dataset.failing"))
        if drawn.get("1", 0) == 0:
            raise Failure("no failing block drawn over the picture: %s" % drawn)
        self.shot("failing-blocks")
        return report

    def drag_rectangle(self, c0, r0, c1, r1):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        overlay = self.browser.find_element(By.ID, "overlay")
        box = self.js("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];", overlay)
        scale = box[0] / self.grid["columns"] / self.grid["block_width"]

        def offset(column, row):  # from the element's centre, in CSS pixels
            x = (column + 0.5) * self.grid["block_width"] * scale - box[0] / 2
            y = (row + 0.5) * self.grid["block_height"] * scale - box[1] / 2
            return int(round(x)), int(round(y))

        self.browser.find_element(By.CSS_SELECTOR, 'input[name="tool"][value="rect-ignore"]').click()
        start = offset(c0, r0)
        end = offset(c1, r1)
        ActionChains(self.browser).move_to_element_with_offset(overlay, *start).click_and_hold() \
            .move_to_element_with_offset(overlay, *end).release().perform()

    def ignoring_stops_failures(self, report):
        from selenium.webdriver.common.by import By
        columns, rows = self.grid["columns"], self.grid["rows"]
        failing = report["failing_blocks"]
        cs = [b % columns for b in failing]
        rs = [b // columns for b in failing]
        c0, c1 = max(0, min(cs) - 3), min(columns - 1, max(cs) + 3)
        r0, r1 = max(0, min(rs) - 3), min(rows - 1, max(rs) + 3)
        if (c1 - c0 + 1) * (r1 - r0 + 1) >= columns * rows:
            c0 = max(c0, 1)  # a region that tests no block is refused
        ignored = {r * columns + c for r in range(r0, r1 + 1) for c in range(c0, c1 + 1)}
        self.drag_rectangle(c0, r0, c1, r1)
        draft = wait_for("the painted rectangle in the editor",
                         lambda: (lambda d: d if d and d["dirty"] else None)(self.js("return window.kestPage.draft()")))
        painted = {i for i, e in enumerate(draft["entries"]) if e == IGNORED}
        if painted != ignored:
            raise Failure("painted %d blocks, expected the %d of columns %d..%d, rows %d..%d"
                          % (len(painted), len(ignored), c0, c1, r0, r1))
        self.shot("painted")
        self.browser.find_element(By.ID, "apply").click()
        wait_for("the page to say the change was applied",
                 lambda: "applied" in self.browser.find_element(By.ID, "message").text)
        region = self.region_api()
        before = region["set_at_ms"]  # every evaluation after it has the new map
        applied = {i for i, e in enumerate(region["entries"]) if e == IGNORED}
        if applied != ignored:
            raise Failure("the API's map ignores %d blocks, the page painted %d" % (len(applied), len(ignored)))
        # Evaluations go on; none after the change fails in an ignored block.
        seen = {}

        def evaluations_after():
            report = self.region_api("/blocks")["report"]
            if report and report["time_ms"] > before:
                seen[report["time_ms"]] = report["failing_blocks"]
            return len(seen) >= 20
        wait_for("20 evaluations after the change", evaluations_after, pause=0.05)
        for t, blocks in seen.items():
            if ignored & set(blocks):
                raise Failure("at %s ms ignored blocks still fail: %s" % (t, sorted(ignored & set(blocks))))
        shown = wait_for("the page to show evaluations after the change",
                         lambda: [r for r in self.js("return window.kestPage.shown(1)") if r["time_ms"] > max(seen)])
        for report in self.js("return window.kestPage.shown(1)"):
            if report["time_ms"] > before and ignored & set(report["blocks"]):
                raise Failure("the page shows ignored blocks failing at %s ms" % report["time_ms"])
        self.shot("applied")
        return applied

    def heat_map_and_proposal(self):
        from selenium.webdriver.common.by import By
        self.browser.find_element(By.ID, "show-heat").click()
        wait_for("the heat map's counts",
                 lambda: "evaluations" in self.browser.find_element(By.ID, "heat-info").text)
        self.shot("heat-map")
        entries_before = self.region_api()["entries"]
        self.browser.find_element(By.ID, "calibrate").click()
        wait_for("a calibration proposal (or the page's reason for none)",
                 lambda: self.browser.find_element(By.ID, "proposal").is_displayed()
                 or "no proposal" in self.browser.find_element(By.ID, "message").text)
        if not self.browser.find_element(By.ID, "proposal").is_displayed():
            raise Failure(self.browser.find_element(By.ID, "message").text)
        self.shot("calibration-proposal")
        if self.region_api()["entries"] != entries_before:
            raise Failure("a proposal changed the region before it was used")
        self.browser.find_element(By.ID, "discard-proposal").click()
        self.browser.find_element(By.ID, "show-heat").click()

    def save_and_reload(self, applied):
        from selenium.webdriver.common.by import By
        self.browser.find_element(By.ID, "save").click()
        message = wait_for("the page to say where it saved",
                           lambda: (lambda m: m if m.get_attribute("data-spec") else None)(
                               self.browser.find_element(By.ID, "message")))
        spec = message.get_attribute("data-spec")
        map_file = message.get_attribute("data-map-file")
        with open(map_file) as f:
            saved_text = f.read()
        exported = self.region_api("/map")
        if exported != saved_text:
            raise Failure("the exported map differs from the saved one")
        self.tool.stop()
        self.open(spec)
        self.picture_appears()
        wait_for("the saved map in the editor",
                 lambda: self.js("return window.kestPage.draft()"))
        reloaded = self.js("return window.kestPage.draft()")["entries"]
        if {i for i, e in enumerate(reloaded) if e == IGNORED} != applied:
            raise Failure("the reloaded map differs from the saved one on the page")
        if self.region_api()["entries"] != reloaded:
            raise Failure("the reloaded map differs between the page and the API")
        if self.region_api("/map") != saved_text:
            raise Failure("the reloaded run exports another map")
        self.shot("reloaded")

    def lag(self):
        lag = self.js("return window.kestPage.lag()")
        print("page lag (median of the last samples, ms): %s" % json.dumps(lag))
        with open(os.path.join(self.shots, "lag.json"), "w") as f:
            json.dump(lag, f)

    def close(self):
        """The browser goes first, so that the tool ends with no page open."""
        try:
            self.browser.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    tool_path, shots = sys.argv[1:3]
    motiond = sys.argv[3] if len(sys.argv) == 4 else None
    clips = os.environ.get("KEST_CLIPS_DIR", "/var/cache/kest-clips")
    os.makedirs(shots, exist_ok=True)
    for old in os.listdir(shots):
        os.remove(os.path.join(shots, old))
    work = tempfile.mkdtemp(prefix="kest-web-browser-")
    try:
        clip = looped_clip(clips, work)
        steps = Steps(tool_path, clip, shots, work)
        try:
            steps.open(REGION)
            steps.picture_appears()
            report = steps.failing_blocks_appear()
            applied = steps.ignoring_stops_failures(report)
            steps.heat_map_and_proposal()
            steps.lag()
            steps.save_and_reload(applied)
            steps.tool.stop()
            if motiond:
                steps.open_service(motiond, work)
                steps.picture_appears()
                steps.failing_blocks_appear()
                steps.shot("service")
                steps.tool.stop()
            steps.close()
        except Failure as e:
            try:
                steps.shot("failure")
            except Exception:
                pass
            steps.close()
            if steps.tool and steps.tool.process.poll() is None:
                steps.tool.process.kill()
                steps.tool.process.wait(timeout=60)
            print("FAILED: %s" % e)
            return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("web browser test: every step passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
