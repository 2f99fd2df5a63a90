"""upflow-watch --history-db --http: /api/history and /history/EVENTID.jpg
beside upflowd and a paced feed of a generated scene: the stored events are
the ones the watch printed, paging and the time range, the pictures, bad
requests and credentials; the export, deletion and its refusals, and the
event stream started and resumed from the store. Run in a private IPC
namespace:
    unshare --ipc python3 history_api_test.py BIN_DIR [RUNNER...]"""

import base64
import io
import json
import os
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_view_harness import Programs, StreamReader, get, wait_for  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
RUNNER = sys.argv[2:]


class HistoryApiTest(unittest.TestCase):
    def setUp(self):
        self.programs = Programs(BIN, RUNNER)
        self.addCleanup(self.programs.stop_all)

    def test_the_stored_events_pages_pictures_and_refusals(self):
        p = self.programs
        p.start_daemon()
        users = p.credentials()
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

    def test_export_deletion_and_the_stream_from_the_store(self):
        p = self.programs
        p.start_daemon()
        users = p.credentials()
        auth = "anna:correct horse"
        basic = ("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
        snapshots = p.path("snapshots")
        watch_args = ["--history-db", p.path("h.db"), "--http-credentials", users, "--health-timeout", "2"]
        watch, base = p.start_watch(watch_args + ["--snapshots", snapshots])
        live = StreamReader(base, "/events", headers=[basic])
        p.feed(frames=200)

        def history(query="limit=1000"):
            status, _, body = get(base + "api/history?" + query, auth=auth)
            self.assertEqual(status, 200, body)
            return json.loads(body)["events"]

        # The live lines until every stored event has left.
        def idle():
            with open(p.path("watch.out"), "rb") as f:
                return b'"state":"idle"' in f.read()

        wait_for(idle, "idle")
        events = history()
        self.assertGreaterEqual(len(events), 3)
        messages = []
        while not {e["eventId"] for e in events} <= {m["eventId"] for _, m in messages if m["type"] == "leave"}:
            messages.append(live.sse_message(text_id=True))
        live.close()

        # The export: a tar of the pictures and events.jsonl, which holds
        # what /api/history lists; the same for a range.
        middle = events[len(events) // 2]["start"]
        for query, listed in (("", events), ("?since=%r" % middle, history("since=%r" % middle))):
            status, headers, body = get(base + "api/history/export" + query, auth=auth)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["Content-Type"], "application/x-tar")
            with tarfile.open(fileobj=io.BytesIO(body), mode="r:") as tar:
                names = tar.getnames()
                lines = tar.extractfile("events.jsonl").read().decode().splitlines()
                self.assertEqual([json.loads(line) for line in lines], listed)
                self.assertEqual(sorted(names), sorted([e["picture"] for e in listed] + ["events.jsonl"]))
                for e in listed:
                    self.assertEqual(tar.extractfile(e["picture"]).read(), get(base + e["picture"], auth=auth)[2])

        # A fresh stream starts with the stored events, oldest first.
        fresh = StreamReader(base, "/events", headers=[basic])
        stored = [fresh.sse_message(text_id=True)[1] for _ in range(2 * len(events))]
        fresh.close()
        self.assertTrue(all(m["stored"] for m in stored))
        self.assertEqual({(m["type"], m["eventId"]) for m in stored},
                         {(t, e["eventId"]) for e in events for t in ("appear", "leave")})
        times = [m["unixTime"] for m in stored]
        self.assertEqual(times, sorted(times))

        # Resumed in the same run: the ring's lines after the one named.
        k = next(i for i, (_, m) in enumerate(messages) if m["type"] == "appear" and i > 0)
        resumed = StreamReader(base, "/events", headers=[basic, ("Last-Event-ID", messages[k][0])])
        self.assertEqual([resumed.sse_message(text_id=True) for _ in messages[k + 1:]], messages[k + 1:])
        resumed.close()

        def post(query, headers=(("Origin", base.rstrip("/")),), token=None, credentials=auth):
            sent = dict(headers)
            if token:
                sent["X-Upflow-Token"] = token
            return get(base + "api/history/delete" + query, auth=credentials, method="POST", headers=sent)

        session = json.loads(get(base + "api/history/session", auth=auth)[2])
        self.assertTrue(session["canDelete"])
        token = session["token"]
        newest = events[0]
        one = "?event=" + newest["eventId"]
        other_site = "http://example.invalid"
        for what, answer, code, says in (
                ("no credentials", post(one, token=token, credentials=None), 401, "credentials"),
                ("no token", post(one), 403, "token"),
                ("a wrong token", post(one, token=token[::-1]), 403, "token"),
                ("another site's Origin", post(one, headers=[("Origin", other_site)], token=token), 403, "site"),
                ("another site's Referer", post(one, headers=[("Referer", other_site + "/")], token=token), 403,
                 "site"),
                ("neither event nor range", post("", token=token), 400, "event="),
                ("both", post(one + "&since=0", token=token), 400, "not both"),
                ("a bad time", post("?until=soon", token=token), 400, "not a number"),
                ("a GET", get(base + "api/history/delete" + one, auth=auth), 404, "")):
            self.assertEqual(answer[0], code, what)
            self.assertIn(says, answer[2].decode(), what)
        self.assertEqual(history(), events, "a refused deletion deleted")

        # One event: its row, its picture and its --snapshots picture go.
        self.assertTrue(os.path.exists(os.path.join(snapshots, newest["eventId"] + ".jpg")))
        status, _, body = post(one, token=token)
        self.assertEqual((status, json.loads(body)), (200, {"deleted": 1}), body)
        self.assertEqual(history(), events[1:])
        self.assertEqual(get(base + newest["picture"], auth=auth)[0], 404)
        self.assertEqual(sorted(os.listdir(snapshots)), sorted(e["eventId"] + ".jpg" for e in events[1:]))
        # A range, sent without Origin as a program does: [oldest, middle).
        kept = [e for e in events[1:] if e["start"] >= middle]
        status, _, body = post("?since=%r&until=%r" % (events[-1]["start"], middle), headers=(), token=token)
        self.assertEqual((status, json.loads(body)), (200, {"deleted": len(events) - 1 - len(kept)}), body)
        self.assertEqual(history(), kept)
        self.assertEqual(sorted(os.listdir(snapshots)), sorted(e["eventId"] + ".jpg" for e in kept))

        # The watch restarted: the old run's id resumes from the store, with
        # what is stored after it (and no deleted event).
        watch.terminate()
        self.assertEqual(watch.wait(timeout=60), 0)
        watch, base = p.start_watch(watch_args, name="again")
        last_id = messages[k][0]
        after = int(last_id.split("-")[2]) / 1000.0
        wanted = {("appear", e["eventId"]) for e in kept if e["start"] > after} | \
                 {("leave", e["eventId"]) for e in kept if e["end"] > after}
        self.assertTrue(wanted)
        again = StreamReader(base, "/events", headers=[basic, ("Last-Event-ID", last_id)])
        got = []
        while not wanted <= {(m["type"], m["eventId"]) for m in got}:
            got.append(again.sse_message(text_id=True)[1])
        again.close()
        self.assertTrue(all(m["stored"] and m["unixTime"] >= after - 0.001 for m in got), got)
        self.assertLessEqual({m["eventId"] for m in got}, {e["eventId"] for e in kept})

    def test_deletion_is_refused_without_credentials(self):
        p = self.programs
        p.start_daemon()
        _, base = p.start_watch(["--history-db", p.path("h.db")])
        session = json.loads(get(base + "api/history/session")[2])
        self.assertEqual((session["canDelete"], session["token"]), (False, None))
        status, _, body = get(base + "api/history/delete?since=0", method="POST",
                              headers={"Origin": base.rstrip("/")})
        self.assertEqual(status, 403)
        self.assertIn("deleting needs --http-credentials", body.decode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
