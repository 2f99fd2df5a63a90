"""upflow-watch --onvif driven by the npm client "onvif" across network
namespaces of the test's own: the client in one, the camera's watch in the
other, joined by a veth pair with addresses of its own, so that discovery's
multicast never reaches the host's interfaces. upflowd and a paced feed of
the rising scene share the test's private IPC namespace.
    unshare --ipc python3 onvif_client_test.py BIN_DIR NODE_MODULES
Prints the client's log (every message it received, with its time)."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
from live_view_harness import LIMIT, Programs, wait_for  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
MODULES = sys.argv[2] if len(sys.argv) > 2 else "build/onvif-client/node_modules"
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onvif_client.js")
CAMERA, RECORDER = "10.77.0.2", "10.77.0.1"


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


class Network:
    """Two namespaces and a veth pair between them; removed at the end."""

    def __init__(self):
        tag = "%d" % os.getpid()
        self.camera, self.recorder = "upflow-onvif-cam-" + tag, "upflow-onvif-rec-" + tag
        for name in (self.camera, self.recorder):
            ip("netns", "add", name)
        ip("link", "add", "uoc" + tag[-6:], "netns", self.camera, "type", "veth", "peer", "name", "uor" + tag[-6:],
           "netns", self.recorder)
        for name, link, address in ((self.camera, "uoc" + tag[-6:], CAMERA), (self.recorder, "uor" + tag[-6:], RECORDER)):
            ip("-n", name, "link", "set", "lo", "up")
            ip("-n", name, "addr", "add", address + "/24", "dev", link)
            ip("-n", name, "link", "set", link, "up")
            # Multicast leaves by the veth: the namespace has no other way out.
            ip("-n", name, "route", "add", "224.0.0.0/4", "dev", link)

    def run_in(self, name):
        return ["ip", "netns", "exec", name]

    def remove(self):
        for name in (self.camera, self.recorder):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


class OnvifClientTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(os.path.join(MODULES, "onvif")):
            self.skipTest("the npm package onvif is not installed in " + MODULES)
        self.net = Network()
        self.addCleanup(self.net.remove)
        self.programs = Programs(BIN)
        self.addCleanup(self.programs.stop_all)
        self.credentials = os.path.join(self.programs.tmp, "onvif-users")
        with open(os.open(self.credentials, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("recorder:pass-of-the-recorder\n")

    def listen_for_announcements(self):
        """Records the discovery messages the recorder's namespace receives on the group."""
        path = self.programs.path("announcements")
        script = ("import socket, struct, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('', 3702))\n"
                  "s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,\n"
                  "             socket.inet_aton('239.255.255.250') + socket.inet_aton(sys.argv[2]))\n"
                  "out = open(sys.argv[1], 'a', buffering=1)\n"
                  "out.write('ready\\n')\n"
                  "while True:\n"
                  "    data = s.recv(65536)\n"
                  "    for action in ('Hello', 'Bye', 'Probe'):\n"
                  "        if b'/discovery/' + action.encode() + b'<' in data:\n"
                  "            out.write(action + '\\n')\n")
        listener = subprocess.Popen(self.net.run_in(self.net.recorder) + ["/usr/bin/python3", "-c", script, path, RECORDER])
        self.programs.procs.append(listener)
        wait_for(lambda: os.path.exists(path) and "ready" in open(path).read(), "the announcement listener")
        return path

    def start_camera(self):
        p = self.programs
        p.start_daemon()
        err = open(p.path("watch.err"), "wb")
        watch = subprocess.Popen(self.net.run_in(self.net.camera) + [
            os.path.join(BIN, "upflow-watch"), "--events-only", "--camera-id", "porch", "--health-timeout", "2",
            "--onvif", CAMERA + ":0", "--onvif-credentials", self.credentials, "--onvif-discovery",
            "--onvif-stream-uri", "rtsp://" + CAMERA + ":554/main", "--onvif-stream-format", "H264:1280x720"],
            stdout=open(p.path("watch.out"), "wb"), stderr=err)
        p.procs.append(watch)
        url = wait_for(lambda: next((w for w in open(p.path("watch.err")).read().split()
                                     if w.endswith("/onvif/device_service")), None), "the device's address")
        return watch, url

    def test_a_recorder_connects_subscribes_and_sees_motion_come_and_go(self):
        announcements = self.listen_for_announcements()
        watch, url = self.start_camera()
        port = url.split(":")[2].split("/")[0]
        wait_for(lambda: "Hello" in open(announcements).read(), "the device's Hello")
        client = subprocess.Popen(self.net.run_in(self.net.recorder) + [
            "node", CLIENT, os.path.abspath(MODULES), CAMERA, port, "recorder", "pass-of-the-recorder"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []

        def read():
            for line in client.stdout:
                lines.append(line.rstrip("\n"))
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        wait_for(lambda: any('"subscribed"' in l for l in lines), "the client's pull point", limit=4 * LIMIT)
        self.programs.feed(scene="rising", fps=25)
        client.wait(timeout=600)
        reader.join(timeout=LIMIT)
        print("\n--- the client's log (seconds since it started) ---\n" + "\n".join(lines), flush=True)
        self.assertEqual(client.returncode, 0, "\n".join(lines))
        log = [json.loads(l) for l in lines if l.startswith("{")]
        step = {entry["what"]: entry for entry in log}

        info = step["deviceInformation"]
        self.assertEqual((info["manufacturer"], info["model"], info["serialNumber"]), ("upflow", "upflow-watch", "porch"))
        self.assertEqual(step["streamUri"]["uri"], "rtsp://" + CAMERA + ":554/main")
        topics = step["eventProperties"]["topics"]
        for topic in ("RuleEngine/CellMotionDetector/Motion", "VideoSource/MotionAlarm", "MotionTracker/Object"):
            # The client writes the names it read with a small first letter.
            self.assertTrue(any(t.lower().endswith(topic.lower()) for t in topics), (topic, topics))

        messages = [e for e in log if e["what"] == "message"]
        motion = [(m["operation"], m["data"]["IsMotion"]) for m in messages if m["topic"].endswith("CellMotionDetector/Motion")]
        self.assertEqual(motion[0], ("Initialized", False), motion)
        self.assertEqual(motion[1:], [("Changed", True), ("Changed", False)], motion)
        for m in messages:
            if m["topic"].endswith("CellMotionDetector/Motion"):
                self.assertEqual(m["source"], {"VideoSourceConfigurationToken": "VideoSourceConfiguration_1",
                                               "VideoAnalyticsConfigurationToken": "VideoAnalyticsConfiguration_1",
                                               "Rule": "MotionDetectorRule"})
        alarms = [m["data"]["State"] for m in messages if m["topic"].endswith("VideoSource/MotionAlarm")]
        self.assertEqual(alarms, [False, True, False])
        objects = [(m["data"]["State"], m["key"]["ObjectId"]) for m in messages if m["topic"].endswith("MotionTracker/Object")]
        appeared = [i for state, i in objects if state == "appear"]
        self.assertTrue(appeared, objects)
        for i in appeared:  # each leaves once, after it appeared
            self.assertEqual([s for s, j in objects if j == i], ["appear", "leave"], objects)
        # Every object leaves before motion goes off.
        order = [m["topic"].rsplit("/", 1)[1] + ":" + str(m["data"].get("State", m["data"].get("IsMotion")))
                 for m in messages]
        self.assertLess(max(i for i, o in enumerate(order) if o == "Object:leave"), order.index("Motion:False", 2))
        self.assertTrue(all(m["data"]["EventId"].startswith("porch-") for m in messages if "EventId" in m["data"]))

        for name in ("renewed", "unsubscribed", "digestDeviceInformation", "wrongPasswordRefused", "discovered"):
            self.assertIn(name, step)
        self.assertEqual(step["digestDeviceInformation"]["serialNumber"], "porch")
        found = [e for e in log if e["what"] == "discovered"]
        self.assertEqual(len(found), 1, found)
        self.assertEqual(found[0]["xaddrs"], url)
        self.assertIn("onvif://www.onvif.org/name/porch", found[0]["scopes"])
        # A clean stop says Bye.
        watch.terminate()
        self.assertEqual(watch.wait(timeout=LIMIT), 0)
        wait_for(lambda: "Bye" in open(announcements).read(), "the device's Bye")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
