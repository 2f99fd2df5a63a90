"""Bad requests to upflow-watch --onvif at the SOAP level, sent with a plain
HTTP client: each gets its fault (or its HTTP refusal with a fault inside),
and the device goes on serving. The digests are computed here with hashlib,
apart from the device's own code. Run in a private IPC namespace:
    unshare --ipc python3 onvif_faults_test.py BIN_DIR [RUNNER...]"""

import base64
import hashlib
import http.client
import http.server
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
from live_view_harness import LIMIT, Programs, wait_for  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
RUNNER = sys.argv[2:]
USER, PASSWORD = "nvr", "a-good-password"
NS = {"env": "http://www.w3.org/2003/05/soap-envelope", "ter": "http://www.onvif.org/ver10/error"}
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
TDS = "http://www.onvif.org/ver10/device/wsdl"
TEV = "http://www.onvif.org/ver10/events/wsdl"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST_TYPE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest"


def envelope(body, header=""):
    return ('<s:Envelope xmlns:s="%s"><s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>'
            % (SOAP12, header, body)).encode()


def token(password=PASSWORD, created=None, nonce=None, kind=DIGEST_TYPE):
    nonce = nonce or os.urandom(16)
    created = created or datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return ('<wsse:Security xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
            '<wsse:Password Type="%s">%s</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security>'
            % (WSSE, WSU, USER, kind, digest if kind == DIGEST_TYPE else password, base64.b64encode(nonce).decode(),
               created))


def op(name, ns=TDS, inner=""):
    return '<%s xmlns="%s">%s</%s>' % (name, ns, inner, name)


class Device:
    def __init__(self, base):
        self.host, self.port = re.match(r"http://([^:/]+):(\d+)", base).groups()
        self.port = int(self.port)

    def post(self, path, body, headers=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=LIMIT)
        connection.request("POST", path, body=body,
                           headers=dict({"Content-Type": "application/soap+xml; charset=utf-8"}, **(headers or {})))
        response = connection.getresponse()
        answer = (response.status, response.getheaders(), response.read())
        connection.close()
        return answer

    def raw(self, data, close_write=True):
        with socket.create_connection((self.host, self.port), timeout=LIMIT) as s:
            s.sendall(data)
            if close_write:
                s.shutdown(socket.SHUT_WR)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        return int(head.split()[1]), head.decode("latin-1"), body

    def digest_header(self, path, challenge, algorithm, nc="00000001", password=PASSWORD):
        nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
        h = (lambda s: hashlib.sha256(s.encode()).hexdigest()) if algorithm == "SHA-256" else \
            (lambda s: hashlib.md5(s.encode()).hexdigest())
        cnonce = "0a4f113b"
        ha1, ha2 = h("%s:upflow:%s" % (USER, password)), h("POST:" + path)
        response = h(":".join([ha1, nonce, nc, cnonce, "auth", ha2]))
        return ('Digest username="%s", realm="upflow", nonce="%s", uri="%s", algorithm=%s, qop=auth, nc=%s, '
                'cnonce="%s", response="%s"' % (USER, nonce, path, algorithm, nc, cnonce, response))

    def challenges(self, path="/onvif/device_service"):
        status, headers, _ = self.post(path, envelope(op("GetDeviceInformation")))
        assert status == 401, status
        return [v for k, v in headers if k.lower() == "www-authenticate"]


def fault_of(body):
    root = ET.fromstring(body)
    code = root.find(".//env:Fault/env:Code/env:Value", NS)
    sub = root.find(".//env:Fault/env:Code/env:Subcode/env:Value", NS)
    reason = root.find(".//env:Fault/env:Reason/env:Text", NS)
    detail = root.find(".//env:Fault/env:Detail", NS)
    return (code.text if code is not None else None, sub.text if sub is not None else None,
            reason.text if reason is not None else "", ET.tostring(detail).decode() if detail is not None else "")


class OnvifFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = Programs(BIN, RUNNER)
        p = cls.programs
        users = p.path("users")
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("%s:%s\n" % (USER, PASSWORD))
        p.start_daemon()
        cls.watch = p.start("upflow-watch", ["--events-only", "--onvif", "127.0.0.1:0", "--onvif-credentials", users],
                            "watch.log")
        base = wait_for(lambda: re.search(r"onvif device on (\S+)", open(p.path("watch.log")).read()),
                        "the device's address").group(1)
        cls.device = Device(base)

    @classmethod
    def tearDownClass(cls):
        cls.programs.stop_all()

    def authed(self, body):
        return envelope(body, token())

    def create(self, inner=""):
        status, _, body = self.device.post("/onvif/events_service",
                                           self.authed(op("CreatePullPointSubscription", TEV, inner)))
        self.assertEqual(status, 200, body)
        return re.search(rb"<wsa:Address>http://[^/]+(/[^<]+)</wsa:Address>", body).group(1).decode()

    def pull(self, path, timeout="PT0S", limit=10):
        return self.device.post(path, self.authed(op("PullMessages", TEV, "<Timeout>%s</Timeout><MessageLimit>%d"
                                                                          "</MessageLimit>" % (timeout, limit))))

    def test_each_bad_request_gets_its_fault_and_the_device_goes_on(self):
        d = self.device
        replayed = token()
        untimed = self.create()
        self.addCleanup(lambda: d.post(untimed, self.authed(op("Unsubscribe", "http://docs.oasis-open.org/wsn/b-2"))))
        laughs = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">'
                  '<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;">]>') .encode() + envelope("&lol3;")
        cases = [
            # name, path, body, status, code, subcode, reason (a part of it)
            ("malformed XML", "/onvif/device_service", b"<s:Envelope xmlns:s='%s'><s:Body>" % SOAP12.encode(),
             400, "env:Sender", "ter:WellFormed", "not well-formed"),
            ("a DTD with entity expansion", "/onvif/device_service", laughs, 400, "env:Sender", "ter:WellFormed", "DTD"),
            ("an external entity", "/onvif/device_service",
             b'<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]>' + envelope("&x;"),
             400, "env:Sender", "ter:WellFormed", "DTD"),
            ("a body over 64 KiB", "/onvif/device_service", envelope("<x>" + "a" * 70000 + "</x>"),
             413, "env:Sender", None, "64 KiB"),
            ("a SOAP 1.1 envelope", "/onvif/device_service",
             b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>',
             400, "env:VersionMismatch", None, "SOAP 1.1"),
            ("no operation in the Body", "/onvif/device_service", envelope(""), 400, "env:Sender", "ter:Tag", "no operation"),
            ("an operation the device has not", "/onvif/device_service", self.authed(op("SystemReboot")),
             500, "env:Receiver", "ter:ActionNotSupported", "SystemReboot"),
            ("a wrong password digest", "/onvif/device_service",
             envelope(op("GetDeviceInformation"), token(password="wrong")), 400, "env:Sender", "ter:NotAuthorized",
             "wrong user name or password"),
            ("a password in the clear", "/onvif/device_service",
             envelope(op("GetDeviceInformation"), token(kind="PasswordText")), 400, "env:Sender",
             "ter:NotAuthorized", "wrong user name or password"),
            ("a token created ten minutes ago", "/onvif/device_service",
             envelope(op("GetDeviceInformation"),
                      token(created=(datetime.now(timezone.utc) - timedelta(minutes=10)).strftime("%Y-%m-%dT%H:%M:%SZ"))),
             400, "env:Sender", "ter:NotAuthorized", "5 minutes"),
            ("a replayed token, first use", "/onvif/device_service", envelope(op("GetDeviceInformation"), replayed),
             200, None, None, ""),
            ("a replayed token, again", "/onvif/device_service", envelope(op("GetDeviceInformation"), replayed),
             400, "env:Sender", "ter:NotAuthorized", "used before"),
            ("no credentials", "/onvif/device_service", envelope(op("GetDeviceInformation")),
             401, "env:Sender", "ter:NotAuthorized", "credentials needed"),
            ("an unknown subscription", "/onvif/subscription/" + "0" * 32,
             self.authed(op("PullMessages", TEV, "<Timeout>PT1S</Timeout><MessageLimit>1</MessageLimit>")),
             400, "env:Sender", "ter:InvalidArgVal", "no such subscription"),
            ("a PullMessages without a Timeout", untimed, self.authed(op("PullMessages", TEV, "<MessageLimit>1</MessageLimit>")),
             400, "env:Sender", "ter:InvalidArgVal", "Timeout"),
            ("a filter in an unknown dialect", "/onvif/events_service",
             self.authed(op("CreatePullPointSubscription", TEV,
                            '<Filter><wsnt:TopicExpression xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" '
                            'Dialect="urn:other">tns1:X</wsnt:TopicExpression></Filter>')),
             400, "env:Sender", "ter:InvalidArgVal", "Concrete"),
            ("a stream asked of a camera without one", "/onvif/media_service",
             self.authed(op("GetProfiles", "http://www.onvif.org/ver10/media/wsdl")),
             500, "env:Receiver", "ter:ActionNotSupported", "--onvif-stream-uri"),
            ("a path the device does not serve", "/onvif/other", envelope(op("GetSystemDateAndTime")),
             404, "env:Sender", None, "no service"),
        ]
        for name, path, body, status, code, subcode, reason in cases:
            with self.subTest(name):
                got_status, headers, got = d.post(path, body)
                self.assertEqual(got_status, status, got[:400])
                if code is None:
                    continue
                got_code, got_subcode, got_reason, _ = fault_of(got)
                self.assertEqual((got_code, got_subcode), (code, subcode), got_reason)
                self.assertIn(reason, got_reason)
                self.assertTrue(dict((k.lower(), v) for k, v in headers)["content-type"].startswith("application/soap+xml"))
        # A body cut short: the rest never comes, and the read times out.
        status, _, body = d.raw(b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n"
                                b"Content-Type: application/soap+xml\r\n\r\n" + envelope(op("GetSystemDateAndTime"))[:100],
                                close_write=False)
        self.assertEqual(status, 400)
        self.assertEqual(fault_of(body)[0], "env:Sender")
        self.assertEqual(d.post("/onvif/device_service", envelope(op("GetSystemDateAndTime")))[0], 200)
        self.assertIsNone(self.watch.poll(), "the watch is still running")

    def test_digest_challenge_answers_and_refusals(self):
        d = self.device
        path = "/onvif/device_service"
        challenges = d.challenges()
        self.assertEqual([re.search(r"algorithm=([\w-]+)", c).group(1) for c in challenges], ["SHA-256", "MD5"])
        for challenge in challenges:
            algorithm = re.search(r"algorithm=([\w-]+)", challenge).group(1)
            with self.subTest(algorithm):
                good = d.digest_header(path, challenge, algorithm)
                self.assertEqual(d.post(path, envelope(op("GetDeviceInformation")), {"Authorization": good})[0], 200)
                # The same nonce count again is a replay; a higher one is not.
                self.assertEqual(d.post(path, envelope(op("GetDeviceInformation")), {"Authorization": good})[0], 401)
                self.assertEqual(d.post(path, envelope(op("GetDeviceInformation")),
                                        {"Authorization": d.digest_header(path, challenge, algorithm, nc="00000002")})[0],
                                 200)
                wrong = d.digest_header(path, challenge, algorithm, password="wrong")
                status, headers, body = d.post(path, envelope(op("GetDeviceInformation")), {"Authorization": wrong})
                self.assertEqual(status, 401)
                self.assertEqual(fault_of(body)[1], "ter:NotAuthorized")
                other_path = d.digest_header("/onvif/media_service", challenge, algorithm, nc="00000003")
                self.assertEqual(d.post(path, envelope(op("GetDeviceInformation")), {"Authorization": other_path})[0],
                                 401, "a response for another URI")
        # The pre-authentication operations answer without credentials.
        for name in ("GetSystemDateAndTime", "GetServices", "GetCapabilities", "GetHostname",
                     "GetEndpointReference", "GetWsdlUrl", "GetServiceCapabilities"):
            with self.subTest(name):
                inner = "<IncludeCapability>true</IncludeCapability>" if name == "GetServices" else ""
                self.assertEqual(d.post(path, envelope(op(name, TDS, inner)))[0], 200)

    def test_pull_point_limits_busy_pulls_and_expiry(self):
        d = self.device
        # The two Initialized properties wait: a pull returns at once, honouring MessageLimit.
        path = self.create()
        status, _, body = self.pull(path, "PT50S", limit=1)
        self.assertEqual(status, 200)
        self.assertEqual(body.count(b"<wsnt:NotificationMessage>"), 1)
        self.assertEqual(self.pull(path, "PT50S")[2].count(b"PropertyOperation=\"Initialized\""), 1)
        # With none waiting, a pull waits out its timeout.
        started = time.monotonic()
        status, _, body = self.pull(path, "PT2S")
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        self.assertEqual((status, body.count(b"<wsnt:NotificationMessage>")), (200, 0))
        # Two pulls at once: whichever comes second gets a fault at once; ending
        # the subscription frees the one that waits.
        answers = []
        pulls = [threading.Thread(target=lambda: answers.append(self.pull(path, "PT50S"))) for _ in range(2)]
        for thread in pulls:
            thread.start()
        busy = wait_for(lambda: answers[0] if answers else None, "the second pull's fault")
        self.assertEqual(fault_of(busy[2])[1], "ter:Action")
        self.assertIn("already waiting", fault_of(busy[2])[2])
        self.assertEqual(d.post(path, self.authed(op("Unsubscribe", "http://docs.oasis-open.org/wsn/b-2")))[0], 200)
        for thread in pulls:
            thread.join(timeout=LIMIT)
        self.assertIn("no such subscription", fault_of(answers[1][2])[2])
        # SetSynchronizationPoint repeats the properties, Initialized.
        path = self.create()
        self.pull(path)
        self.assertEqual(d.post(path, self.authed(op("SetSynchronizationPoint", TEV)))[0], 200)
        self.assertEqual(self.pull(path)[2].count(b"PropertyOperation=\"Initialized\""), 2)
        d.post(path, self.authed(op("Unsubscribe", "http://docs.oasis-open.org/wsn/b-2")))
        # At least eight at once; beyond the limit a fault.
        paths = [self.create() for _ in range(10)]
        self.assertEqual(len(set(paths)), 10)
        status, _, body = d.post("/onvif/events_service", self.authed(op("CreatePullPointSubscription", TEV)))
        self.assertEqual(status, 500)
        self.assertIn("SubscribeCreationFailedFault", fault_of(body)[3])
        for p in paths:
            d.post(p, self.authed(op("Unsubscribe", "http://docs.oasis-open.org/wsn/b-2")))
        # A subscription that expires is freed: a pull on it is refused.
        path = self.create("<InitialTerminationTime>PT1S</InitialTerminationTime>")
        gone = wait_for(lambda: (lambda a: a if a[0] != 200 else None)(self.pull(path)), "the subscription to expire")
        self.assertIn("ResourceUnknownFault", fault_of(gone[2])[3])

    def test_pushed_notifications_and_a_consumer_that_stops_answering(self):
        d = self.device
        received = []

        class Consumer(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                received.append(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        consumer = http.server.HTTPServer(("127.0.0.1", 0), Consumer)
        serving = threading.Thread(target=consumer.serve_forever, daemon=True)
        serving.start()
        wsnt = "http://docs.oasis-open.org/wsn/b-2"

        def subscribe(address):
            return d.post("/onvif/events_service", self.authed(op(
                "Subscribe", wsnt, '<ConsumerReference><Address xmlns="http://www.w3.org/2005/08/addressing">%s'
                '</Address></ConsumerReference>' % address)))
        status, _, body = subscribe("ftp://127.0.0.1/notify")
        self.assertEqual((status, fault_of(body)[1]), (400, "ter:InvalidArgVal"))
        status, _, body = subscribe("http://127.0.0.1:%d/notify" % consumer.server_port)
        self.assertEqual(status, 200, body)
        path = re.search(rb"<wsa:Address>http://[^/]+(/[^<]+)</wsa:Address>", body).group(1).decode()
        notify = wait_for(lambda: received[0] if received else None, "the first Notify")
        self.assertIn(b"<wsnt:Notify>", notify)
        self.assertEqual(notify.count(b'PropertyOperation="Initialized"'), 2)
        # The consumer goes: the next messages find nobody, and after its
        # tries the device drops the subscription.
        consumer.shutdown()
        consumer.server_close()
        self.assertEqual(d.post(path, self.authed(op("SetSynchronizationPoint", TEV)))[0], 200)
        renew = lambda: d.post(path, self.authed(op("Renew", wsnt, "<TerminationTime>PT60S</TerminationTime>")))
        dropped = wait_for(lambda: (lambda a: a if a[0] != 200 else None)(renew()), "the consumer to be dropped")
        self.assertIn("ResourceUnknownFault", fault_of(dropped[2])[3])

    def test_https(self):
        p = self.programs
        key, cert = p.path("key.pem"), p.path("cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        p.start("upflow-watch", ["--events-only", "--onvif", "127.0.0.1:0", "--onvif-cert", cert, "--onvif-key", key],
                "watch-tls.log")
        base = wait_for(lambda: re.search(r"onvif device on (\S+)", open(p.path("watch-tls.log")).read()),
                        "the TLS device's address").group(1)
        self.assertTrue(base.startswith("https://127.0.0.1:"), base)
        port = int(re.match(r"https://127.0.0.1:(\d+)/", base).group(1))
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=LIMIT,
                                                 context=ssl.create_default_context(cafile=cert))
        connection.request("POST", "/onvif/device_service", body=envelope(op("GetServices", TDS,
                           "<IncludeCapability>false</IncludeCapability>")),
                           headers={"Content-Type": "application/soap+xml"})
        response = connection.getresponse()
        body = response.read()
        self.assertEqual(response.status, 200)
        self.assertIn(b"<tds:XAddr>https://127.0.0.1:%d/onvif/events_service</tds:XAddr>" % port, body)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
