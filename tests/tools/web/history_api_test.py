"""upflow-watch --history-db --http: /api/history and /history/EVENTID.jpg
beside upflowd and a paced feed of a generated scene: the stored events are
the ones the watch printed, paging and the time range, the pictures, bad
requests and credentials. Run in a private IPC namespace:
    unshare --ipc python3 history_api_test.py BIN_DIR [RUNNER...]"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_view_harness import Programs, get, wait_for  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
RUNNER = sys.argv[2:]


class HistoryApiTest(unittest.TestCase):
    def setUp(self):
        self.programs = Programs(BIN, RUNNER)
        self.addCleanup(self.programs.stop_all)

    def test_the_stored_events_pages_pictures_and_refusals(self):
        p = self.programs
        p.start_daemon()
        users = p.path("users")
        with open(users, "w") as f:
            f.write("anna:correct horse\n")
        os.chmod(users, 0o600)
        auth = "anna:correct horse"
        watch, base = p.start_watch(["--history-db", p.path("h.db"), "--http-credentials", users,
                                     "--health-timeout", "2"])
        p.feed(frames=200)

        def printed():
            with open(p.path("watch.out")) as f:
                return [json.loads(line) for line in f if line.strip()]

        def left():
            return [e for e in printed() if e["type"] == "leave"]

        # The feed's end makes the pipeline idle, and every object leaves.
        wait_for(lambda: any(e["type"] == "status" and e["state"] == "idle" for e in printed()), "idle")
        appeared = [e for e in printed() if e["type"] == "appear"]
        self.assertGreaterEqual(len(appeared), 3)

        status, headers, body = get(base + "api/history?limit=1000", auth=auth)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "application/json")
        page = json.loads(body)
        events = page["events"]
        self.assertIsNone(page["next"])
        self.assertEqual([e["eventId"] for e in events], [e["eventId"] for e in reversed(appeared)])
        ends = {e["eventId"]: e for e in left()}
        for stored in events:
            shown = next(e for e in appeared if e["eventId"] == stored["eventId"])
            self.assertEqual(stored["id"], shown["id"])
            self.assertEqual(stored["box"], {k: shown[k] for k in ("x", "y", "width", "height")})
            self.assertEqual(stored["firstFrame"], shown["frame"])
            self.assertEqual(stored["frames"], ends[stored["eventId"]]["frames"])
            self.assertEqual(stored["reason"], ends[stored["eventId"]].get("reason"))
            self.assertLess(stored["start"], stored["end"])

        # Pages of two, each asking for the one after the last.
        paged, after = [], ""
        while True:
            page = json.loads(get(base + "api/history?limit=2" + after, auth=auth)[2])
            paged += page["events"]
            if page["next"] is None:
                break
            after = "&before=%d" % page["next"]
        self.assertEqual(paged, events)
        # The time range: since inclusive, until not.
        middle = events[len(events) // 2]["start"]
        newer = json.loads(get(base + "api/history?since=%r" % middle, auth=auth)[2])["events"]
        older = json.loads(get(base + "api/history?until=%r" % middle, auth=auth)[2])["events"]
        self.assertEqual(newer + older, events)
        self.assertEqual(newer[-1]["start"], middle)

        # The picture of each, by the URL its event names.
        for stored in events:
            status, headers, jpeg = get(base + stored["picture"], auth=auth)
            self.assertEqual(status, 200, stored["picture"])
            self.assertEqual(headers["Content-Type"], "image/jpeg")
            self.assertEqual(jpeg[:2], b"\xff\xd8")
            self.assertIn(stored["eventId"].encode(), jpeg[:200])
            self.assertEqual(jpeg[-2:], b"\xff\xd9")

        for path, code in (("history/no-such-event.jpg", 404), ("history/..%2Fh.db.jpg", 404),
                           ("api/history?limit=0", 400), ("api/history?limit=1001", 400),
                           ("api/history?since=yesterday", 400), ("api/history?until=1e999", 400)):
            self.assertEqual(get(base + path, auth=auth)[0], code, path)
        for path in ("api/history", events[0]["picture"]):
            self.assertEqual(get(base + path)[0], 401, path)
        self.assertIsNone(watch.poll(), "the watch is still serving")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
