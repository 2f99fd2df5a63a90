#!/usr/bin/python3
"""The tuning studio's page in a real headless Chromium.

    studio_browser_test.py UPFLOW_REPLAY                 the checks; exit 77 when
                                                         Chromium or selenium is missing
    studio_browser_test.py UPFLOW_REPLAY --screenshots DIR   the pictures of docs/tuning.md
    studio_browser_test.py UPFLOW_REPLAY --measure       change-to-timeline times on
                                                         a generated 1,400-frame scene

The checks drive the page with the mouse and the keyboard and compare what it
shows with what upflow-replay prints for the same flags.
"""
import atexit
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
WAIT = 180  # seconds: generous, the machine may be busy or emulated


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


class Studio:
    """upflow-replay --studio on a free loopback port, until close()."""

    def __init__(self, replay, args, start_wait=WAIT):
        self.process = subprocess.Popen(
            [replay, *args, "--studio", "--studio-listen", "127.0.0.1:0", "--no-progress"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        atexit.register(self.close)  # a failed check leaves no studio behind
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.process.stderr], daemon=True).start()
        deadline = time.time() + start_wait
        self.url = None
        while time.time() < deadline and self.url is None:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                if self.process.poll() is not None:
                    fail("the studio ended at start, status %d" % self.process.returncode)
                continue
            match = re.search(r"on (http://127\.0\.0\.1:\d+/)", line)
            if match:
                self.url = match.group(1)
        if self.url is None:
            fail("the studio announced no address")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT)


def replay_events(replay, args):
    """(type, frame, x, y, width, height) of every appear and leave upflow-replay prints, but for the
    leaves it adds when the run ends."""
    out = subprocess.run([replay, *args, "--events-only", "--no-progress"], capture_output=True, text=True,
                         check=True).stdout
    events = []
    for line in out.splitlines():
        e = json.loads(line)
        # A held object's leave for the end of the run is no event of the
        # recording; the timeline leaves it out.
        if e["type"] in ("appear", "leave") and e.get("reason") != "shutdown":
            events.append((e["type"], e["frame"], e["x"], e["y"], e["width"], e["height"]))
    return events


def http_checks(replay, studio, scene):
    """/api/events over HTTP against upflow-replay's output; status codes of bad requests."""
    import urllib.error
    import urllib.request

    def get(path):
        try:
            with urllib.request.urlopen(studio.url + path, timeout=WAIT) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    for query, flags in [("", []), ("sensitivity=0&hold=3", ["--sensitivity", "0", "--hold", "3"]),
                         ("zone=190%2C10%2C240%2C262&zone=0,0,9,9&clear-mask=0x01",
                          ["--zone", "190,10,240,262", "--zone", "0,0,9,9", "--clear-mask", "0x01"]),
                         ("events-only&sensitivity=12", ["--events-only", "--sensitivity", "12"])]:
        status, body = get("api/events?" + query)
        expected = subprocess.run([replay, *scene, "--no-progress", *flags], capture_output=True, check=True).stdout
        if status != 200 or body != expected:
            fail("/api/events?%s differs from upflow-replay %s" % (query, " ".join(flags)))
    for query, flags in [("sensitivity=x", ["--sensitivity", "x"]), ("zone=5,5,1,1", ["--zone", "5,5,1,1"])]:
        status, body = get("api/events?" + query)
        err = subprocess.run([replay, *scene, "--no-progress", *flags], capture_output=True, text=True).stderr
        message = err.splitlines()[0].replace("upflow-replay: error: ", "")
        if status != 400 or body.decode().strip() != message:
            fail("?%s: %d %r, the flag says %r" % (query, status, body, message))
    if get("api/frame/50.jpg")[0] != 404 or get("api/frame/49.jpg")[0] != 200:
        fail("frame numbers: 50 must be 404 and 49 200 on a 50-frame scene")
    print("ok: /api/events equals upflow-replay over HTTP; 400 with the flag's message, 404 past the end")


def page_events(driver):
    return [tuple(e) for e in driver.execute_script(
        "return studio.timeline.events.map(e => [e.type, e.frame, e.x, e.y, e.width, e.height]);")]


def wait_ready(driver, setting_pattern=None):
    """Waits until the page shows the timeline of a setting that matches."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        status, setting = driver.execute_script(
            "return [document.body.dataset.status, document.body.dataset.setting || ''];")
        if status == "error":
            fail("the page shows an error: " + driver.find_element("id", "status").text)
        if status == "ready" and (setting_pattern is None or re.search(setting_pattern, setting)):
            return setting
        time.sleep(0.05)
    fail("the page never showed a timeline for " + str(setting_pattern))


def frame_pixels(driver, frame, layers, points):
    """The RGB of `points` (frame coordinates) in frame `frame` drawn with only `layers`."""
    driver.execute_script("""
        document.querySelectorAll('[data-layer]').forEach(c => { c.checked = arguments[1].includes(c.dataset.layer); });
        studio.loaded = false;
        document.getElementById('frame').addEventListener('load', () => { studio.loaded = true; }, {once: true});
        studio.shown = '';
        seek(arguments[0]);""", frame, layers)
    deadline = time.time() + WAIT
    while not driver.execute_script("return studio.loaded && document.getElementById('frame').complete;"):
        if time.time() > deadline:
            fail("frame %d never loaded" % frame)
        time.sleep(0.05)
    return driver.execute_script("""
        const img = document.getElementById('frame');
        const c = document.createElement('canvas');
        c.width = 480; c.height = 272;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0, 480, 272);
        const d = g.getImageData(0, 0, 480, 272).data;
        return arguments[0].map(([x, y]) => [d[(y * 480 + x) * 4], d[(y * 480 + x) * 4 + 1], d[(y * 480 + x) * 4 + 2]]);
        """, points)


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    header = data.split(b"\n", 3)
    return header[3]


def start_browser():
    try:
        from selenium import webdriver
    except ImportError:
        print("skipped: no selenium (python3-selenium)")
        sys.exit(SKIP)
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if chromium is None or chromedriver is None:
        print("skipped: no chromium or chromedriver")
        sys.exit(SKIP)
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="studio-chromium-")
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1500,1000", "--disable-dev-shm-usage"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(chromedriver), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver, profile


def drag(driver, x0, y0, x1, y1):
    """A mouse drag on the picture from frame pixel (x0, y0) to (x1, y1)."""
    from selenium.webdriver.common.action_chains import ActionChains
    svg = driver.find_element("id", "zones")
    # Offsets count from the element's centre; the picture is shown twice the size.
    ActionChains(driver).move_to_element_with_offset(svg, 2 * x0 + 1 - 480, 2 * y0 + 1 - 272).click_and_hold() \
        .move_by_offset(2 * (x1 - x0) // 2, 2 * (y1 - y0) // 2) \
        .move_to_element_with_offset(svg, 2 * x1 + 1 - 480, 2 * y1 + 1 - 272).release().perform()


def set_sensitivity_by_keyboard(driver, value):
    from selenium.webdriver.common.keys import Keys
    field = driver.find_element("id", "sensitivity")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(value)


def checks(replay, driver):
    scene = ["--scene", "rising"]
    studio = Studio(replay, scene)
    try:
        http_checks(replay, studio, scene)
        driver.get(studio.url)
        wait_ready(driver)
        base = replay_events(replay, scene)
        if page_events(driver) != base:
            fail("the first timeline differs from upflow-replay's events")
        appears = [e for e in base if e[0] == "appear"]
        if not appears:
            fail("the scene has no appear")
        print("ok: timeline equals upflow-replay (%d appear)" % len(appears))

        # A zone drawn with the mouse around the rising object's path.
        left = min(e[2] for e in appears) - 8
        right = max(e[2] + e[4] for e in appears) + 8
        drag(driver, left, 10, right, 262)
        setting = wait_ready(driver, r"zone=")
        zone = re.search(r"zone=([0-9,]+)", setting).group(1)
        shown = page_events(driver)
        if any(e[0] == "appear" for e in shown):
            fail("the zone %s left appear events: %s" % (zone, shown))
        if shown != replay_events(replay, scene + ["--zone", zone]):
            fail("with zone %s the timeline differs from upflow-replay's" % zone)
        print("ok: the drawn zone %s removes the appear events" % zone)

        # Deleting it with the mouse brings them back.
        driver.find_element("css selector", "#zones g.delete").click()
        wait_ready(driver, r"^hold=\d+&sensitivity=\d+&clear-mask=\d+$")
        if page_events(driver) != base:
            fail("deleting the zone did not bring the events back")
        print("ok: deleting the zone brings them back")

        # A sensitivity typed in: the events upflow-replay gives with the flag.
        set_sensitivity_by_keyboard(driver, "0")
        wait_ready(driver, r"sensitivity=0&")
        if page_events(driver) != replay_events(replay, scene + ["--sensitivity", "0"]):
            fail("sensitivity 0: the timeline differs from upflow-replay's")
        if page_events(driver) == base:
            fail("sensitivity 0 changed nothing: the scene does not test it")
        print("ok: sensitivity 0 gives upflow-replay's events")

        # Two changes in quick succession: the second one's events stay.
        driver.execute_script("""
            const f = document.getElementById('sensitivity');
            f.value = '13'; f.dispatchEvent(new Event('input'));
            f.value = '8'; f.dispatchEvent(new Event('input'));""")
        wait_ready(driver, r"sensitivity=8&")
        time.sleep(0)  # nothing to wait for: a late answer of the first change must not show
        if page_events(driver) != base or "sensitivity=8&" not in driver.current_url:
            fail("after two quick changes the page does not show the second")
        print("ok: two quick changes leave the second's events")

        # A/B: A pinned at sensitivity 8, B at 0.
        driver.find_element("id", "pin").click()
        wait_ready(driver)
        set_sensitivity_by_keyboard(driver, "0")
        wait_ready(driver, r"sensitivity=0&")
        only_a = driver.execute_script("return studio.timeline.onlyA.map(e => e.frame);")
        only_b = driver.execute_script("return studio.timeline.onlyB.map(e => e.frame);")
        zero = replay_events(replay, scene + ["--sensitivity", "0"])
        if sorted(only_a) != sorted(e[1] for e in base if e not in zero) or \
           sorted(only_b) != sorted(e[1] for e in zero if e not in base):
            fail("comparison: only A %s, only B %s" % (only_a, only_b))
        marks = len(driver.find_elements("css selector", "#timeline .mark.onlyA, #timeline .mark.onlyB"))
        if marks != len(only_a) + len(only_b):
            fail("the timeline shows %d comparison marks" % marks)
        print("ok: A/B shows %d event(s) only in A, %d only in B" % (len(only_a), len(only_b)))
        driver.find_element("id", "unpin").click()
        wait_ready(driver)

        # Clicking a mark jumps to its frame.
        mark = driver.find_element("css selector", "#timeline .mark.appear")
        mark.click()
        if driver.find_element("id", "frameNumber").text != mark.get_attribute("data-frame"):
            fail("clicking the mark did not jump to its frame")
        print("ok: a mark jumps to its frame")
    finally:
        studio.close()

    # The layers, against the mask upflow-replay --dump writes.
    dump = tempfile.mkdtemp(prefix="studio-dump-")
    try:
        subprocess.run([replay, *scene, "--dump", dump, "--no-progress"], stdout=subprocess.DEVNULL, check=True)
        frame = appears[0][1]
        mask = read_pgm(os.path.join(dump, "mask_%05d.pgm" % frame))
    finally:
        shutil.rmtree(dump)

    def around(x, y, r, value):
        return all(mask[yy * 480 + xx] == value for yy in range(max(0, y - r), min(272, y + r + 1))
                   for xx in range(max(0, x - r), min(480, x + r + 1)))

    inside = [(x, y) for y in range(0, 272, 2) for x in range(0, 480, 2) if around(x, y, 3, 255)]
    outside = [(x, y) for y in range(0, 272, 6) for x in range(0, 480, 6) if around(x, y, 12, 0)]
    if len(inside) < 50:
        fail("the mask of frame %d is too small to test" % frame)
    studio = Studio(replay, scene + ["--zone", "160,96,320,174"])
    try:
        driver.get(studio.url + "?sensitivity=8&zone=160,96,320,174")
        wait_ready(driver)
        pixels = frame_pixels(driver, frame, ["mask"], inside + outside)
        magenta = [p[0] - p[1] > 50 and p[2] - p[1] > 50 for p in pixels]
        if not all(magenta[:len(inside)]):
            fail("mask layer: %d of %d mask pixels lack the mask colour" % (magenta[:len(inside)].count(False), len(inside)))
        if any(magenta[len(inside):]):
            fail("mask layer: background pixels have the mask colour")
        print("ok: the mask layer colours the %d mask pixels tested and no background" % len(inside))

        # The hatch of zone 160,96,320,174 covers columns 160..319 and rows
        # 96..175: whole 16 x 16 JPEG blocks, so colour cannot leak out of it.
        everywhere = [(x, y) for y in range(272) for x in range(480)]
        pixels = frame_pixels(driver, frame, ["zones"], everywhere)
        red = {pt for pt, p in zip(everywhere, pixels) if p[0] - p[1] > 40}
        in_zone = lambda x, y: 160 <= x < 320 and 96 <= y < 176
        leaked = [pt for pt in red if not in_zone(*pt)]
        if leaked:
            fail("zones layer: red outside the zone at %s" % leaked[:5])
        for by in range(96, 176, 8):
            for bx in range(160, 320, 8):
                if not any((x, y) in red for y in range(by, by + 8) for x in range(bx, bx + 8)):
                    fail("zones layer: no hatch in the 8 x 8 block at %d,%d" % (bx, by))
        print("ok: the zone's hatch covers exactly the zone")
    finally:
        studio.close()


def screenshots(replay, driver, folder):
    os.makedirs(folder, exist_ok=True)
    studio = Studio(replay, ["--scene", "demo", "--frames", "120"])
    try:
        driver.get(studio.url + "?sensitivity=8&hold=10&zone=300,0,479,100")
        wait_ready(driver)
        driver.execute_script("""
            document.querySelectorAll('[data-layer]').forEach(c => { c.checked = c.dataset.layer != 'blobs'; });
            seek(studio.timeline.events[0].frame);""")
        time.sleep(1)
        driver.save_screenshot(os.path.join(folder, "studio.png"))
        driver.find_element("id", "pin").click()
        wait_ready(driver)
        set_sensitivity_by_keyboard(driver, "0")
        wait_ready(driver, r"sensitivity=0&")
        driver.find_element("css selector", "[data-export=replay]").click()
        time.sleep(1)
        driver.save_screenshot(os.path.join(folder, "studio-compare.png"))
        print("wrote %s/studio.png and studio-compare.png" % folder)
    finally:
        studio.close()


def measure(replay, driver):
    # Generating 1,400 frames of the scene takes minutes on a busy machine.
    studio = Studio(replay, ["--scene", "demo", "--frames", "1400"], start_wait=1200)
    try:
        driver.get(studio.url)
        wait_ready(driver)
        times = []
        for value in ["12", "3", "0", "15", "8"]:
            set_sensitivity_by_keyboard(driver, value)
            wait_ready(driver, r"sensitivity=%s&" % value)
            times.append(driver.execute_script("return [studio.timelineMs, studio.timeline.seconds * 1000];"))
        for (page, run), value in zip(times, ["12", "3", "0", "15", "8"]):
            print("sensitivity %s: change to timeline %.0f ms (run %.0f ms)" % (value, page, run))
    finally:
        studio.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    replay = sys.argv[1]
    driver, profile = start_browser()
    try:
        if "--screenshots" in sys.argv:
            screenshots(replay, driver, sys.argv[sys.argv.index("--screenshots") + 1])
        elif "--measure" in sys.argv:
            measure(replay, driver)
        else:
            checks(replay, driver)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
