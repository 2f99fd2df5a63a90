"""upflow-watch --onvif under more connections than it serves at once: idle
and half-sent connections cannot hold the device, one over its bound hears a
busy fault or is answered, each half-sent head is cut, and once they close a
plain request is answered at once. It measures wall time, so it runs natively
only. Run in a private IPC namespace:
    unshare --ipc python3 onvif_connections_test.py BIN_DIR [RUNNER...]"""

import os
import re
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onvif_faults_test import BIN, RUNNER, TDS, Device, envelope, fault_of, op  # noqa: E402
from live_view_harness import LIMIT, Programs, wait_for  # noqa: E402

# More than the device's threads (14) and waiting places (16) together.
CONNECTIONS = 60
EXTRA = 5
ANSWER_WITHIN = 5.0


def request(host):
    body = envelope(op("GetSystemDateAndTime", TDS))
    return (b"POST /onvif/device_service HTTP/1.1\r\nHost: %s\r\nContent-Type: application/soap+xml\r\n"
            b"Connection: close\r\nContent-Length: %d\r\n\r\n" % (host.encode(), len(body))) + body


def read_to_close(s, limit):
    """What came back on `s` up to the device's close, or None when it has not closed within `limit`."""
    reply = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return reply
        if not chunk:
            return reply
        reply += chunk
    return None


class OnvifConnectionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = Programs(BIN, RUNNER)
        p = cls.programs
        p.start_daemon()
        p.start("upflow-watch", ["--events-only", "--onvif", "127.0.0.1:0"], "watch.log")
        base = wait_for(lambda: re.search(r"onvif device on (\S+)", open(p.path("watch.log")).read()),
                        "the device's address").group(1)
        cls.device = Device(base)

    @classmethod
    def tearDownClass(cls):
        cls.programs.stop_all()

    def test_more_connections_than_served_get_a_fault_or_an_answer(self):
        d = self.device
        held = []
        try:
            for i in range(CONNECTIONS):
                s = socket.create_connection((d.host, d.port), timeout=LIMIT)
                held.append(s)
                if i % 2:  # half of them send half a head and stop
                    s.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: camera\r\n")
            extra = [socket.create_connection((d.host, d.port), timeout=LIMIT) for _ in range(EXTRA)]
            for s in extra:
                s.sendall(request(d.host))
            sent = time.monotonic()
            busy = 0
            for s in extra:
                # Well before the bound for a head (10 s), after which a
                # device that lets connections queue would answer too.
                reply = read_to_close(s, ANSWER_WITHIN - (time.monotonic() - sent))
                s.close()
                self.assertIsNotNone(reply, "an extra connection was neither answered nor refused in time")
                self.assertTrue(reply.startswith(b"HTTP/"), "an extra connection was closed with %r" % reply[:200])
                head, _, body = reply.partition(b"\r\n\r\n")
                status = int(head.split(b" ")[1])
                if status == 503:
                    busy += 1
                    code, _, reason, _ = fault_of(body)
                    self.assertEqual(code, "env:Receiver", body)
                    self.assertIn("busy", reason)
                else:
                    self.assertEqual(status, 200, reply)
                    self.assertIn(b"GetSystemDateAndTimeResponse", body)
            print("extra connections refused busy: %d of %d, all done in %.2f s"
                  % (busy, EXTRA, time.monotonic() - sent))
            # Every silent or half-sent connection is cut: none holds a thread
            # past the bound for a request head (10 s), with room to spare.
            for s in held:
                self.assertIsNotNone(read_to_close(s, LIMIT), "a connection that sent no whole head was kept")
        finally:
            for s in held:
                s.close()
        start = time.monotonic()
        status, _, body = d.post("/onvif/device_service", envelope(op("GetSystemDateAndTime", TDS)))
        took = time.monotonic() - start
        self.assertEqual(status, 200, body)
        self.assertLess(took, 2.0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
