#!/usr/bin/python3
"""Runs scripts/soak.sh briefly and checks the record it writes: the run's
own figures (its frame count, the last sample's memory), today's date and
the commit it ran on.

    soak_test.py SOURCE_DIR BUILD_DIR
"""
import datetime
import json
import subprocess
import sys
import tempfile

source, build = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory(prefix="upflow-soak-") as scratch:
    record = scratch + "/soak.md"
    run = subprocess.run([source + "/scripts/soak.sh", "2000", "--build", build, "--record", record],
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        sys.exit("soak.sh exited %d\n%s" % (run.returncode, run.stderr))
    samples = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    text = open(record).read()

last = samples[-1]
commit = subprocess.run(["git", "-C", source, "rev-parse", "--short=12", "HEAD"],
                        capture_output=True, text=True, check=True).stdout.strip()
n = lambda v: format(v, ",")
expected = [
    datetime.datetime.now(datetime.timezone.utc).strftime("Run of %Y-%m-%d"),
    "commit " + commit,
    "%s frames with six in flight" % n(last["frames"]),
    "%s KiB at the samples" % n(last["rssKiB"]),
    "| %s | %.1f | %s | %s |" % (n(last["frames"]), last["seconds"], n(last["rssKiB"]), n(last["hwmKiB"])),
]
failures = ["the record lacks %r" % piece for piece in expected if piece not in text]
if last["frames"] != 2000:
    failures.append("the last sample is of %d frames, not 2000" % last["frames"])
if failures:
    sys.exit("\n".join(failures) + "\n--- the record:\n" + text)
print("ok: the record holds the run's own figures\n" + text)
