"""The live view's page in a real browser (headless Chromium through
selenium) beside upflowd, a feed of a generated scene and a broker: waits
until a box is drawn where upflowd published the scene's object and the event
list shows its appear; then the feed ends with objects held (idle) and later
upflowd is killed with objects held (gone): each time the page tells the
state and its boxes go, and the JSON Lines and MQTT end the objects with the
state as their reason; upflowd back, the page runs again. Run in a private IPC namespace:
    unshare --ipc /usr/bin/python3 live_view_browser_test.py BIN_DIR [--screenshot PNG]"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_view_harness import LIMIT, Broker, Programs, wait_for  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def browser(profile):
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1200,720"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                            options=options)


def page_state(driver):
    """What the page says of the pipeline: the header's state, and the state
    and boxes of the picture on its canvas."""
    canvas = driver.find_element(By.ID, "picture")
    return (driver.find_element(By.ID, "state").text, canvas.get_attribute("data-state"),
            json.loads(canvas.get_attribute("data-boxes") or "[]"))


def green_at(driver, x, y):
    pixel = driver.execute_script(
        "const c = document.getElementById('picture');"
        "return Array.from(c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data);", x, y)
    return pixel[1] > 180 and pixel[0] < 120 and pixel[2] < 150


def watch_lines(programs):
    with open(programs.path("watch.out")) as lines:
        return [json.loads(line) for line in lines]


def check_stop(programs, broker, state, held):
    """The stop as the JSON Lines and MQTT tell it: the state, an end with
    the state as its reason for every held object, then motion OFF."""
    lines = watch_lines(programs)
    told = [i for i, line in enumerate(lines) if line["type"] == "status" and line["state"] == state]
    assert told, lines
    leaves = {line["eventId"] for line in lines[told[-1]:] if line["type"] == "leave" and line["reason"] == state}
    assert held <= leaves, (held, leaves)
    messages = broker.messages()
    at = max(i for i, m in enumerate(messages) if m == ("test/cam/status", state))
    ended = {json.loads(p)["eventId"] for t, p in messages[at:] if t == "test/cam/events" and '"end"' in p}
    assert held <= ended, (held, ended)
    assert ("test/cam/motion", "OFF") in messages[at:], messages[at:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--screenshot", help="PNG of the page with boxes; -idle and -gone ones beside it")
    args = parser.parse_args()
    programs = Programs(args.bin)
    profile = tempfile.mkdtemp(prefix="upflow-chromium-")
    driver = None
    try:
        broker = Broker(programs)
        daemon = programs.start_daemon()
        _, base = programs.start_watch(["--http-fps", "10", "--health-timeout", "3", "--mqtt",
                                        "127.0.0.1:%d" % broker.port, "--mqtt-topic", "test", "--camera-id", "cam"])
        driver = browser(profile)
        driver.set_page_load_timeout(LIMIT)
        driver.get(base)
        feed = programs.feed(scene="rising", fps=12, background=True, extra=["--hold", "20"])

        def drawn():
            boxes = json.loads(driver.find_element(By.ID, "picture").get_attribute("data-boxes") or "[]")
            appears = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#events li[data-type=appear]")]
            return (boxes, appears) if boxes and appears else None

        boxes, appears = wait_for(drawn, "a box on the page and an appear in its event list", limit=4 * LIMIT,
                                  pause=0.2)
        printed = [e for e in watch_lines(programs) if e["type"] == "appear"]
        published = {(e["id"], e["x"], e["y"], e["width"], e["height"]) for e in printed}
        for box in boxes:
            assert (box["id"], box["x"], box["y"], box["width"], box["height"]) in published, box
        # The box is on the canvas, not only in its data: the pixel on its
        # left edge, halfway down, is the overlay's green.
        box = boxes[0]
        edge = (box["x"], box["y"] + box["height"] // 2)
        assert green_at(driver, *edge)
        assert any("appear #%d" % box["id"] in text for text in appears), appears
        assert page_state(driver)[0] == "running", page_state(driver)
        if args.screenshot:
            driver.save_screenshot(args.screenshot)

        def shows(state, with_boxes):
            def check():
                header, drawn_state, shown = page_state(driver)
                return header == state and drawn_state == state and bool(shown) == with_boxes
            wait_for(check, "the page to show %s%s" % (state, " with boxes" if with_boxes else ", no boxes"),
                     limit=2 * LIMIT, pause=0.2)

        # The feed ends with its objects held (hold 20 s): idle after the
        # 3 s time-out, the boxes gone from the picture.
        assert feed.wait(timeout=600) == 0
        shows("idle", False)
        assert not green_at(driver, *edge), "a box still drawn while idle"
        held = {e["eventId"] for e in watch_lines(programs) if e["type"] == "appear"}
        check_stop(programs, broker, "idle", held)
        if args.screenshot:
            driver.save_screenshot(args.screenshot.replace(".png", "") + "-idle.png")

        # Frames again, then upflowd killed while its objects are held: gone.
        before = {e["eventId"] for e in watch_lines(programs) if e["type"] == "appear"}
        feed = programs.feed(scene="rising", fps=12, frames=1000, background=True,
                             extra=["--hold", "20", "--timeout", "600"])
        shows("running", True)
        daemon.kill()
        daemon.wait(timeout=30)
        shows("gone", False)
        held = {e["eventId"] for e in watch_lines(programs) if e["type"] == "appear"} - before
        assert held, "nothing appeared after the idle stop"
        check_stop(programs, broker, "gone", held)
        if args.screenshot:
            driver.save_screenshot(args.screenshot.replace(".png", "") + "-gone.png")
        assert driver.find_elements(By.CSS_SELECTOR, "#events li.status.gone"), "no gone in the event list"

        # upflowd back: the page runs again and draws what is new.
        feed.kill()
        feed.wait(timeout=30)
        programs.start_daemon()
        programs.feed(scene="rising", fps=12, background=True, extra=["--hold", "20"])
        shows("running", True)

        def running_again():
            messages = broker.messages()
            gone = max(i for i, m in enumerate(messages) if m == ("test/cam/status", "gone"))
            return ("test/cam/status", "running") in messages[gone:]

        wait_for(running_again, "MQTT to say running again")
        print("page shows box", box, "and", len(appears), "appear events; idle and gone shown without boxes")
    finally:
        if driver:
            driver.quit()
        programs.stop_all()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
