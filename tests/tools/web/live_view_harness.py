"""Starts upflowd, upflow-watch --http and a paced upflow-feed in the caller's
IPC namespace (the tests run under `unshare --ipc`), and small HTTP helpers.
Every wait has a generous limit and ends as soon as its event happened."""

import base64
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

LIMIT = 60.0  # seconds any awaited event may take on a busy machine or qemu


def wait_for(predicate, what, limit=LIMIT, pause=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    raise AssertionError("timed out waiting for " + what)


class Programs:
    def __init__(self, bin_dir, runner=()):
        self.bin = bin_dir
        self.runner = list(runner)  # e.g. qemu-arm -L ... for the armhf build
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="upflow-live-")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def credentials(self, line="anna:correct horse"):
        """A credentials file of one user, readable by its owner only, as --http-credentials takes it."""
        users = self.path("users")
        with open(users, "w") as f:
            f.write(line + "\n")
        os.chmod(users, 0o600)
        return users

    def start(self, name, args, log):
        out = open(self.path(log), "wb")
        proc = subprocess.Popen(self.runner + [os.path.join(self.bin, name)] + list(args),
                                stdout=out, stderr=subprocess.STDOUT if log.endswith(".log") else None)
        self.procs.append(proc)
        return proc

    def start_daemon(self):
        daemon = self.start("upflowd", [], "upflowd.log")
        wait_for(lambda: b"shm success!" in open(self.path("upflowd.log"), "rb").read(), "upflowd to attach")
        return daemon

    def start_watch(self, extra=(), name="watch"):
        err = open(self.path(name + ".err"), "wb")
        out = open(self.path(name + ".out"), "wb")
        proc = subprocess.Popen(self.runner + [os.path.join(self.bin, "upflow-watch"), "--events-only",
                                               "--http", "127.0.0.1:0"] + list(extra), stdout=out, stderr=err)
        self.procs.append(proc)
        text = wait_for(lambda: re.search(r"live view on (\S+)", open(self.path(name + ".err")).read()),
                        "the watch to announce its address")
        return proc, text.group(1)

    def feed(self, scene="rising", fps=25, frames=None, background=False, extra=()):
        args = ["--scene", scene, "--fps", str(fps), "--no-progress", "--events-only"] + list(extra)
        if frames:
            args += ["--frames", str(frames)]
        proc = self.start("upflow-feed", args, "feed.out")
        if not background:
            assert proc.wait(timeout=600) == 0, "upflow-feed failed"
        return proc

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A mosquitto on a free loopback port and a subscriber that logs every
    message under PREFIX/ as "TOPIC PAYLOAD" lines."""

    def __init__(self, programs, prefix="test"):
        self.port = free_port()
        conf = programs.path("broker.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
        self.log = programs.path("mqtt.txt")
        self.broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        programs.procs.insert(0, self.broker)
        wait_for(lambda: subprocess.run(["mosquitto_pub", "-p", str(self.port), "-t", prefix + "/ready", "-m",
                                         "yes", "-r", "-q", "1"], capture_output=True).returncode == 0,
                 "the broker to answer")
        with open(self.log, "wb") as out:
            programs.procs.insert(1, subprocess.Popen(["mosquitto_sub", "-p", str(self.port), "-q", "1", "-v",
                                                       "-t", prefix + "/#"], stdout=out,
                                                      stderr=subprocess.DEVNULL))
        wait_for(lambda: prefix + "/ready yes" in self.text(), "the subscriber to listen")

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def messages(self):
        return [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in self.text().splitlines()]


def get(url, auth=None, timeout=LIMIT, method="GET", context=None, headers=None):
    """(status, headers, body) of one request; errors are answers too."""
    request = urllib.request.Request(url, method=method, headers=headers or {})
    if auth:
        request.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with urllib.request.urlopen(request, timeout=timeout, context=context) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def raw_request(base, text, timeout=LIMIT):
    """Sends `text` as it is and returns the status line of the answer."""
    host, port = re.match(r"https?://([^/:]+|\[[^\]]+\]):(\d+)/", base).groups()
    with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout) as s:
        s.sendall(text)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode("latin-1")


class StreamReader:
    """Reads a response that stays open (MJPEG, events) from a plain socket."""

    def __init__(self, base, path, receive_buffer=None, headers=()):
        host, port = re.match(r"https?://([^/:]+|\[[^\]]+\]):(\d+)/", base).groups()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(LIMIT)
        self.sock.connect((host, int(port)))
        extra = "".join("%s: %s\r\n" % header for header in headers)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, host, extra)).encode())
        self.buffer = b""
        self.headers = self._read_until(b"\r\n\r\n").decode("latin-1")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("stream closed")
        self.buffer += chunk

    def _read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def read_exact(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def mjpeg_part(self):
        """One part: checks its framing and returns the JPEG."""
        head = self._read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        assert lines[0] == "--upflowframe", head
        fields = dict(line.split(": ", 1) for line in lines[1:])
        assert fields["Content-Type"] == "image/jpeg", head
        jpeg = self.read_exact(int(fields["Content-Length"]))
        assert self.read_exact(2) == b"\r\n"
        assert jpeg[:3] == b"\xff\xd8\xff" and jpeg[-2:] == b"\xff\xd9", "not a whole JPEG"
        return jpeg

    def sse_message(self, text_id=False):
        """The next event: (id, parsed JSON); comment lines are skipped. The
        id is a number unless `text_id` (the ids of a watch with a store)."""
        while True:
            block = self._read_until(b"\n\n").decode()
            fields = {}
            for line in block.split("\n"):
                if line.startswith(":"):
                    continue
                key, _, value = line.partition(": ")
                fields[key] = value
            if "data" in fields:
                return (fields["id"] if text_id else int(fields["id"])), json.loads(fields["data"])

    def close(self):
        self.sock.close()


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError("no " + name + " in metrics")
