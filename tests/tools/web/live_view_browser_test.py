"""The live view's page in a real browser (headless Chromium through
selenium) beside upflowd and a feed of a generated scene: waits until a box is
drawn where upflowd published the scene's object and the event list shows its
appear. Run in a private IPC namespace:
    unshare --ipc /usr/bin/python3 live_view_browser_test.py BIN_DIR [--screenshot PNG]"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_view_harness import LIMIT, Programs, wait_for  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def browser(profile):
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1200,620"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                            options=options)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    programs = Programs(args.bin)
    profile = tempfile.mkdtemp(prefix="upflow-chromium-")
    driver = None
    try:
        programs.start_daemon()
        _, base = programs.start_watch(["--http-fps", "10"])
        driver = browser(profile)
        driver.set_page_load_timeout(LIMIT)
        driver.get(base)
        programs.feed(scene="rising", fps=12, background=True, extra=["--hold", "20"])

        def drawn():
            boxes = json.loads(driver.find_element(By.ID, "picture").get_attribute("data-boxes") or "[]")
            appears = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#events li[data-type=appear]")]
            return (boxes, appears) if boxes and appears else None

        boxes, appears = wait_for(drawn, "a box on the page and an appear in its event list", limit=4 * LIMIT,
                                  pause=0.2)
        printed = [json.loads(line) for line in open(programs.path("watch.out")) if '"appear"' in line]
        published = {(e["id"], e["x"], e["y"], e["width"], e["height"]) for e in printed}
        for box in boxes:
            assert (box["id"], box["x"], box["y"], box["width"], box["height"]) in published, box
        # The box is on the canvas, not only in its data: the pixel on its
        # left edge, halfway down, is the overlay's green.
        box = boxes[0]
        pixel = driver.execute_script(
            "const c = document.getElementById('picture');"
            "return Array.from(c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data);",
            box["x"], box["y"] + box["height"] // 2)
        assert pixel[1] > 180 and pixel[0] < 120 and pixel[2] < 150, pixel
        assert any("appear #%d" % box["id"] in text for text in appears), appears
        state = driver.find_element(By.ID, "state").text
        assert state in ("running", "restarted"), state
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        print("page shows box", box, "and", len(appears), "appear events")
    finally:
        if driver:
            driver.quit()
        programs.stop_all()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
