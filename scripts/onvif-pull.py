#!/usr/bin/python3
"""Recorders for scripts/watch-insns.sh: N pull points on the ONVIF device of
an upflow-watch at 127.0.0.1:PORT (loopback, no credentials), each pulled
without pause (PullMessages, 10 s, up to 100 messages) until the watch has
gone. Waits for the device to answer first.
  scripts/onvif-pull.py PORT N"""

import http.client
import re
import sys
import threading
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
ENVELOPE = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>%s</s:Body></s:Envelope>')
TEV = "http://www.onvif.org/ver10/events/wsdl"


def post(path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("POST", path, (ENVELOPE % body).encode(), {"Content-Type": "application/soap+xml"})
    return connection.getresponse().read()


deadline = time.monotonic() + 600
while True:
    try:
        post("/onvif/device_service", '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("onvif-pull.py: no device on port %d" % port)
        time.sleep(0.2)


def subscribe():
    answer = post("/onvif/events_service", '<CreatePullPointSubscription xmlns="%s"><InitialTerminationTime>PT1H'
                  '</InitialTerminationTime></CreatePullPointSubscription>' % TEV)
    return re.search(rb"<wsa:Address>http://[^/]+(/[^<]+)</wsa:Address>", answer).group(1).decode()


def puller(path):
    while True:
        try:
            post(path, '<PullMessages xmlns="%s"><Timeout>PT10S</Timeout><MessageLimit>100</MessageLimit>'
                       '</PullMessages>' % TEV)
        except OSError:
            return  # the watch has gone


threads = [threading.Thread(target=puller, args=(subscribe(),)) for _ in range(count)]
for thread in threads:
    thread.start()
print("pulling", count, flush=True)
for thread in threads:
    thread.join()
