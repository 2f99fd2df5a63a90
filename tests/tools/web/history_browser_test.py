"""The history page in a real browser (headless Chromium through selenium)
beside upflowd, a feed of a generated scene and upflow-watch --history-db
with credentials. The feed's events are stored with their pictures; then,
the watch stopped, the store is given 60 more events over the next 30 hours
(copies of a stored one, picture and all), so that the page has pages to
turn and a day to draw. Checked against /api/history: the thumbnails are
shown, the first page, the next and back, the time filter, the day's
timeline and an event opened from its mark; then one event deleted from its
card and a range from the filter. Run in a private IPC namespace:
    unshare --ipc /usr/bin/python3 history_browser_test.py BIN_DIR [--screenshots DIR]"""

import argparse
import base64
import json
import os
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_view_harness import LIMIT, Programs, get, wait_for  # noqa: E402
from live_view_browser_test import browser  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

AUTH = "anna:correct horse"
PAGE = 24  # the page's page size
ADDED = 60


def api(base, query):
    status, _, body = get(base + "api/history?" + query, auth=AUTH)
    assert status == 200, body
    return json.loads(body)


def add_events(db_path):
    """60 copies of the newest stored event that has a picture, one every
    half hour after it, each with its own id and the same picture; returns
    the time of that event, whole seconds from which the copies are half a
    second off (a filter in whole seconds never meets one)."""
    db = sqlite3.connect(db_path)
    with db:
        sequence, newest = db.execute("SELECT e.sequence, e.start FROM events e JOIN thumbnails t"
                                      " ON t.sequence = e.sequence ORDER BY e.sequence DESC LIMIT 1").fetchone()
        base = int(newest)
        for i in range(ADDED):
            start = base + (i + 1) * 1800 + 0.5
            cursor = db.execute(
                "INSERT INTO events(event_id, object_id, x, y, w, h, start, end, first_frame, frames, reason)"
                " SELECT ?1, object_id, x, y, w, h, ?2, ?2 + 4.0, first_frame, frames, 'gap'"
                " FROM events WHERE sequence = ?3", ("added-%02d" % i, start, sequence))
            db.execute("INSERT INTO thumbnails(sequence, jpeg) SELECT ?1, jpeg FROM thumbnails WHERE sequence = ?2",
                       (cursor.lastrowid, sequence))
    db.close()
    return base


def cards(driver):
    """The events of the page on show, read at once (the page replaces them)."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#history li[data-event-id]'), (li) => li.dataset.eventId);")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--screenshots", help="folder for history-page.png, history-event.png, history-deleted.png")
    args = parser.parse_args()
    programs = Programs(args.bin)
    profile = tempfile.mkdtemp(prefix="upflow-chromium-")
    driver = None
    try:
        programs.start_daemon()
        users = programs.credentials(AUTH)
        db = programs.path("h.db")
        watch_args = ["--history-db", db, "--http-credentials", users, "--health-timeout", "2"]
        watch, base = programs.start_watch(watch_args)
        programs.feed(frames=200)

        def idle():
            with open(programs.path("watch.out"), "rb") as f:
                return b'"state":"idle"' in f.read()

        wait_for(idle, "the pipeline to go idle at the feed's end")
        assert api(base, "limit=1")["events"], "nothing stored"
        watch.terminate()
        assert watch.wait(timeout=60) == 0
        base_time = add_events(db)
        _, base = programs.start_watch(watch_args, name="again")
        stored = api(base, "limit=1000")["events"]
        assert len(stored) > PAGE + ADDED // 2, len(stored)

        driver = browser(profile)
        driver.set_page_load_timeout(LIMIT)
        # The credentials go with every request the page makes.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {
            "headers": {"Authorization": "Basic " + base64.b64encode(AUTH.encode()).decode()}})
        driver.get(base + "history")
        wait_for(lambda: driver.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "yes",
                 "the history page to load")

        # The first page: the newest events, each with its thumbnail.
        first = api(base, "limit=%d" % PAGE)
        assert cards(driver) == [e["eventId"] for e in first["events"]], cards(driver)

        def thumbnails_shown():
            return driver.execute_script(
                "return Array.from(document.querySelectorAll('#history img')).slice(0, 8)"
                ".every((img) => img.complete && img.naturalWidth === 240 && img.naturalHeight === 136);")

        wait_for(thumbnails_shown, "the first thumbnails to be shown")
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "history-page.png"))

        # The next page and back.
        driver.find_element(By.ID, "older").click()
        second = api(base, "limit=%d&before=%d" % (PAGE, first["next"]))
        wait_for(lambda: cards(driver) == [e["eventId"] for e in second["events"]], "the second page")
        assert driver.find_element(By.ID, "page-number").text == "page 2"
        driver.find_element(By.ID, "newer").click()
        wait_for(lambda: cards(driver) == [e["eventId"] for e in first["events"]], "the first page again")
        assert not driver.find_element(By.ID, "newer").is_enabled()

        # The time filter: whole seconds, from 4.2 to 10.2 hours after the
        # first added event's base.
        since, until = base_time + 15120, base_time + 36720
        driver.execute_script(
            "const field = (id, s) => { const d = new Date(s * 1000), p = (n) => String(n).padStart(2, '0');"
            " document.getElementById(id).value = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' +"
            " p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds()); };"
            "field('since', arguments[0]); field('until', arguments[1]);", since, until)
        driver.find_element(By.ID, "apply").click()
        in_range = api(base, "since=%d&until=%d&limit=1000" % (since, until))["events"]
        assert len(in_range) == 12, len(in_range)  # one every half hour for six hours
        wait_for(lambda: cards(driver) == [e["eventId"] for e in in_range], "the filtered page")
        assert "since=%d" % since in driver.find_element(By.ID, "export").get_attribute("href")

        # The day's timeline: a mark for each of the day's events; one opens.
        day = driver.execute_script("return dayStart();")
        end = driver.execute_script(
            "const d = new Date((arguments[0] + 36 * 3600) * 1000); d.setHours(0, 0, 0, 0);"
            "return d.getTime() / 1000;", day)
        of_day = api(base, "since=%r&until=%r&limit=1000" % (day, end))["events"]
        marks = driver.find_elements(By.CSS_SELECTOR, "#timeline .mark")
        assert sorted(m.get_attribute("data-event-id") for m in marks) == sorted(e["eventId"] for e in of_day)
        assert driver.find_element(By.ID, "day-count").text == "%d events" % len(of_day)
        chosen = of_day[len(of_day) // 2]
        mark = next(m for m in marks if m.get_attribute("data-event-id") == chosen["eventId"])
        driver.execute_script("arguments[0].click();", mark)  # marks may sit one on another
        dialog = driver.find_element(By.ID, "event")
        wait_for(lambda: dialog.get_attribute("open") is not None, "the event to open")
        facts = {dd.get_attribute("data-fact"): dd.text for dd in dialog.find_elements(By.CSS_SELECTOR, "dd")}
        assert facts["event"] == chosen["eventId"], facts
        assert facts["reason"] == (chosen["reason"] or "gone"), facts
        box = chosen["box"]
        assert facts["box"] == "%d\u00d7%d at (%d, %d)" % (box["width"], box["height"], box["x"], box["y"]), facts
        wait_for(lambda: driver.execute_script(
            "const img = document.getElementById('event-picture'); return img.complete && img.naturalWidth === 240;"),
            "the event's picture")
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "history-event.png"))
        driver.find_element(By.ID, "event-close").click()

        # Deleting: one event from its card, then the filter's range.
        driver.execute_script("window.confirm = () => true;")
        victim = in_range[0]["eventId"]
        driver.find_element(By.CSS_SELECTOR, "#history li[data-event-id='%s'] .delete" % victim).click()
        wait_for(lambda: driver.find_element(By.ID, "message").text == "deleted 1 event", "the deletion")
        wait_for(lambda: cards(driver) == [e["eventId"] for e in in_range[1:]], "the card to go")
        assert victim not in {e["eventId"] for e in api(base, "limit=1000")["events"]}
        driver.find_element(By.ID, "delete-range").click()
        wait_for(lambda: driver.find_element(By.ID, "message").text == "deleted %d events" % (len(in_range) - 1),
                 "the range's deletion")
        wait_for(lambda: cards(driver) == [], "the range to empty")
        assert api(base, "since=%d&until=%d" % (since, until))["events"] == []
        left = api(base, "limit=1000")["events"]
        assert len(left) == len(stored) - len(in_range), (len(left), len(stored))
        driver.find_element(By.ID, "clear").click()
        wait_for(lambda: cards(driver) == [e["eventId"] for e in left[:PAGE]], "everything left")
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "history-deleted.png"))
        print("history page: %d events, %d a page, %d in the filter, %d on the day's timeline, deleted %d"
              % (len(stored), PAGE, len(in_range), len(of_day), len(in_range)))
    finally:
        if driver:
            driver.quit()
        programs.stop_all()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
