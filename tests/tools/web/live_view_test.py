"""upflow-watch --http beside upflowd and a paced feed of a generated scene,
over plain HTTP: the stream's framing, the metrics (checked by promtool and
against Prometheus' conventions), the events in order and the same as the
watch prints, a slow viewer beside a fast one, health in each of the
pipeline's states, the segment's removal and upflowd's return, credentials
and bad requests. Run in a private IPC namespace:
    unshare --ipc python3 live_view_test.py BIN_DIR [RUNNER...]"""

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_view_harness import (LIMIT, Programs, StreamReader, get, metric, raw_request,  # noqa: E402
                               wait_for)

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
RUNNER = sys.argv[2:]


class LiveViewTest(unittest.TestCase):
    def setUp(self):
        self.programs = Programs(BIN, RUNNER)
        self.addCleanup(self.programs.stop_all)

    def test_stream_metrics_events_health_and_a_return_of_upflowd(self):
        p = self.programs
        p.start_daemon()
        watch, base = p.start_watch(["--health-timeout", "3", "--http-fps", "10"])
        self.assertEqual(get(base + "healthz")[0], 200, "a fresh watch is healthy for its first seconds")
        self.assertIn(b"upflow live view", get(base)[2])
        for asset, kind in (("app.js", "text/javascript"), ("style.css", "text/css")):
            status, headers, _ = get(base + asset)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith(kind))
        events = StreamReader(base, "/events")
        self.assertIn("text/event-stream", events.headers)
        fast = StreamReader(base, "/stream.mjpeg")
        self.assertIn("Content-Type: multipart/x-mixed-replace; boundary=upflowframe", fast.headers)
        # A viewer that reads nothing: its socket buffers fill and its writes
        # stall, which must cost the fast viewer and the watch nothing.
        slow = StreamReader(base, "/stream.mjpeg", receive_buffer=4096)
        before = get(base + "metrics")[2].decode()

        feed = p.feed(fps=25, background=True)
        parts = [fast.mjpeg_part() for _ in range(12)]
        self.assertTrue(all(len(j) > 1000 for j in parts))
        feed.wait(timeout=600)
        self.assertEqual(feed.returncode, 0)

        after = wait_for(lambda: (lambda t: t if metric(t, "upflow_events_total{type=\"appear\"}") > 0 else None)(
            get(base + "metrics")[2].decode()), "an appear event in the metrics")
        for text in (before, after):
            check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertGreater(metric(after, "upflow_frames_processed_total"),
                           metric(before, "upflow_frames_processed_total"))
        self.assertGreater(metric(after, "upflow_watch_pictures_served_total"), 12)

        # The events: as the watch prints them, in the same order, numbered on.
        # The feed has ended, so no event follows; the watch's own lines are
        # awaited until they are as many as the metrics count.
        counted = sum(metric(after, 'upflow_events_total{type="%s"}' % t) for t in ("appear", "leave", "missed"))

        def printed_lines():
            lines = [json.loads(line) for line in open(p.path("watch.out"))
                     if '"appear"' in line or '"leave"' in line or '"missed"' in line]
            return lines if len(lines) >= counted else None

        printed = wait_for(printed_lines, "the watch to print its events")
        # Status lines come too (the idle one may already be among them).
        received = []
        while len([m for _, m in received if m["type"] != "status"]) < len(printed):
            received.append(events.sse_message())
        self.assertEqual([m for _, m in received if m["type"] != "status"], printed)
        self.assertEqual([i for i, _ in received], list(range(received[0][0], received[0][0] + len(received))))
        streamed = received
        self.assertIn("appear", [m["type"] for _, m in streamed])

        status, headers, body = get(base + "snapshot.jpg")
        self.assertEqual((status, headers["Content-Type"], body[:2]), (200, "image/jpeg", b"\xff\xd8"))

        # No frame for longer than --health-timeout: idle, with the reason.
        status, _, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(get(base + "healthz")),
                                   "the health time-out")
        self.assertTrue(body.startswith(b"idle: no frame handed back for"), body)

        def next_status():
            while True:
                message = events.sse_message()[1]
                if message["type"] == "status":
                    return message

        told = [m for _, m in received if m["type"] == "status"]
        self.assertEqual((told[-1] if told else next_status())["state"], "idle")
        # The segment removed: gone; upflowd back with a new one: followed again.
        subprocess.run(["ipcrm", "-M", "987654321"], check=True)
        self.assertEqual(next_status()["state"], "gone")
        status, _, body = get(base + "healthz")
        self.assertEqual((status, body), (502, b"gone: the segment was removed\n"))
        p.procs[0].terminate()
        p.procs[0].wait(timeout=30)
        p.start_daemon()
        self.assertEqual(events.sse_message()[1]["type"], "restart")
        p.feed(fps=25, frames=20)
        wait_for(lambda: get(base + "healthz")[0] == 200, "health back after the restart")
        self.assertIsNone(watch.poll(), "the watch ended")
        for reader in (events, fast, slow):
            reader.close()

    def test_health_names_each_state_with_its_own_code_soon_after_it_changed(self):
        """gone (upflowd killed while frames are handed back), running on a
        new upflowd, stuck (upflowd stopped with a frame waiting), running
        again, idle (the feed killed). Natively each answer comes within 2 s
        of its change: at once for gone, after the time-out for stuck and
        idle."""
        p = self.programs
        timeout = 3.0
        daemon = p.start_daemon()
        _, base = p.start_watch(["--health-timeout", str(timeout)])
        feed = p.feed(fps=25, frames=100000, background=True, extra=["--timeout", "600"])
        codes = {}

        def await_state(state, since, after_timeout):
            answer = wait_for(lambda: (lambda r: r if r[2].split(b"\n")[0].split(b":")[0] == state.encode()
                                       else None)(get(base + "healthz")), "health to say " + state)
            late = time.monotonic() - since - (timeout if after_timeout else 0.0)
            print("%s: %d %r, %.2f s after its change" % (state, answer[0], answer[2], late), file=sys.stderr)
            if not RUNNER:
                self.assertLess(late, 2.0, state)
            codes.setdefault(state, set()).add(answer[0])
            text = get(base + "metrics")[2].decode()
            check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(metric(text, 'upflow_pipeline_state{state="%s"}' % state), 1.0, text)

        wait_for(lambda: get(base + "healthz")[0] == 200, "frames handed back")
        daemon.kill()
        daemon.wait(timeout=30)
        await_state("gone", time.monotonic(), False)
        daemon = p.start_daemon()
        await_state("running", time.monotonic(), False)
        daemon.send_signal(signal.SIGSTOP)
        await_state("stuck", time.monotonic(), True)
        daemon.send_signal(signal.SIGCONT)
        await_state("running", time.monotonic(), False)
        feed.kill()
        feed.wait(timeout=30)
        await_state("idle", time.monotonic(), True)
        self.assertEqual(codes, {"running": {200}, "stuck": {504}, "gone": {502}, "idle": {503}})

    def test_metrics_follow_prometheus_conventions(self):
        p = self.programs
        # A fresh segment, so that upflowd's count and generation start here.
        subprocess.run(["ipcrm", "-M", "987654321"], capture_output=True)
        p.start_daemon()
        _, base = p.start_watch(["--health-timeout", "600"])
        started = time.time()
        p.feed(fps=25, frames=40, extra=["--hold", "255"])
        wait_for(lambda: metric(get(base + "metrics")[2].decode(), "upflow_frames_processed_total") == 40,
                 "the 40 frames in the metrics")
        version = subprocess.run(RUNNER + [os.path.join(BIN, "upflow-watch"), "--version"], capture_output=True,
                                 timeout=LIMIT).stdout.decode().split()[-1]

        def families(text):
            check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            found = {}
            for line in text.splitlines():
                if line.startswith("# TYPE "):
                    _, _, name, kind = line.split()
                    found[name] = {"type": kind, "samples": {}}
                elif line and not line.startswith("#"):
                    series, value = line.rsplit(" ", 1)
                    name = series.split("{")[0]
                    labels = dict(re.findall(r'(\w+)="([^"]*)"', series))
                    found[name]["samples"][tuple(sorted(labels.items()))] = float(value)
            return found

        m = families(get(base + "metrics")[2].decode())
        info = m["upflow_build_info"]
        self.assertEqual(info["type"], "gauge")
        ((labels, value),) = info["samples"].items()
        self.assertEqual((dict(labels)["version"], value), (version, 1.0))
        self.assertIn(dict(labels)["target"], ("amd64", "arm64", "armhf"))
        for name, family in m.items():
            self.assertIn(family["type"], ("counter", "gauge"), name)
            self.assertEqual(family["type"] == "counter", name.endswith("_total"), name)
            # No rate and no age computed here: PromQL does both.
            self.assertNotRegex(name, r"per_second|_age_|_rate", name)
            if name.endswith("_seconds"):
                self.assertRegex(name, r"_(timestamp|start_time)_seconds$")
                for value in family["samples"].values():
                    self.assertTrue(started - 60 <= value <= time.time() + 1, (name, value))
        self.assertEqual(m["upflow_pipeline_state"]["samples"],
                         {(("state", s),): float(s == "running") for s in ("running", "idle", "stuck", "gone")})
        # upflowd's own figures, from its progress word.
        self.assertEqual(m["upflowd_frames_finished_total"]["samples"], {(): 40.0})
        # Odd while serving: the first start-up's interim word is 2, its own 3.
        self.assertEqual(m["upflowd_generation"]["samples"], {(): 3.0})
        # Each event once, by the type of its line.
        printed = {}
        with open(p.path("watch.out")) as lines:
            for line in lines:
                kind = json.loads(line)["type"]
                printed[kind] = printed.get(kind, 0) + 1
        counted = {dict(labels)["type"]: value for labels, value in m["upflow_events_total"]["samples"].items()}
        self.assertEqual(set(printed) - {"start", "end"}, set(printed) & set(counted))
        self.assertEqual(counted, {kind: float(printed.get(kind, 0)) for kind in counted})
        self.assertGreater(counted["appear"], 0)

        # A restart of upflowd on the same segment: the next generation, the
        # count carried on, and the restart counted once, by its own counter.
        p.procs[0].terminate()
        p.procs[0].wait(timeout=30)
        p.start_daemon()
        p.feed(fps=25, frames=20)
        wait_for(lambda: metric(get(base + "metrics")[2].decode(), "upflowd_frames_finished_total") == 60,
                 "upflowd's count carried on")
        m = families(get(base + "metrics")[2].decode())
        self.assertEqual(m["upflowd_generation"]["samples"], {(): 5.0})
        self.assertEqual(m["upflow_restarts_total"]["samples"], {(): 1.0})
        self.assertNotIn("restart", [dict(labels)["type"] for labels in m["upflow_events_total"]["samples"]])

    def test_bad_requests_get_4xx_and_the_server_stays(self):
        p = self.programs
        p.start_daemon()
        _, base = p.start_watch()
        cases = [
            (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405"),
            (b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "404"),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "404"),
            (b"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", "404"),
            (b"GARBAGE\r\n\r\n", "400"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n", "4"),
        ]
        for request, status in cases:
            line = raw_request(base, request)
            self.assertTrue(line.split(" ")[1].startswith(status) if " " in line else False,
                            (request[:40], line))
        self.assertEqual(get(base + "healthz")[0], 200)

    def test_credentials_are_checked_and_an_open_bind_needs_them(self):
        p = self.programs
        p.start_daemon()
        users = p.credentials()
        _, base = p.start_watch(["--http-credentials", users], name="guarded")
        for auth, status in ((None, 401), ("anna:wrong", 401), ("anna:correct hors", 401),
                             ("bob:correct horse", 401), ("anna:correct horse", 200)):
            answer = get(base + "metrics", auth=auth)
            self.assertEqual(answer[0], status, auth)
            if status == 401:
                self.assertIn("Basic", answer[1]["WWW-Authenticate"])
        for refused, message in (
                (["--http", "0.0.0.0:0"], "--http-credentials"),
                (["--http", "0.0.0.0:0", "--http-credentials", users], "--http-allow-plaintext"),
                (["--http", "127.0.0.1:0", "--http-credentials", p.path("missing")], "cannot read"),
        ):
            run = subprocess.run(RUNNER + [os.path.join(BIN, "upflow-watch")] + refused, capture_output=True,
                                 timeout=LIMIT)
            self.assertNotEqual(run.returncode, 0, refused)
            self.assertIn(message, run.stderr.decode(), refused)
        # TLS: a self-signed pair; the same credentials over https.
        cert, key = p.path("cert.pem"), p.path("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True,
                       timeout=LIMIT)
        _, secure = p.start_watch(["--http-credentials", users, "--http-cert", cert, "--http-key", key],
                                  name="secure")
        self.assertTrue(secure.startswith("https://"), secure)
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        for auth, status in ((None, 401), ("anna:correct horse", 200)):
            self.assertEqual(get(secure + "healthz", auth=auth, context=context)[0], status, auth)
        os.chmod(users, 0o644)
        run = subprocess.run(RUNNER + [os.path.join(BIN, "upflow-watch"), "--http", "127.0.0.1:0",
                                       "--http-credentials", users], capture_output=True, timeout=LIMIT)
        self.assertIn("chmod", run.stderr.decode())


if __name__ == "__main__":
    if shutil.which("promtool") is None:
        print("promtool (Debian: prometheus) is needed for the metrics check", file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=sys.argv[:1])
