#!/usr/bin/python3
"""Runs scripts/demo.sh as a new user would, in a build folder of its own,
and checks the lines it prints against the JSON Lines it wrote: one line per
appear and leave event, in order, and the closing count.

    demo_test.py SOURCE_DIR BUILD_DIR
"""
import json
import re
import subprocess
import sys
import tempfile

source, build = sys.argv[1], sys.argv[2]

with tempfile.TemporaryDirectory(prefix="upflow-demo-") as out:
    run = subprocess.run([source + "/scripts/demo.sh", "--build", build, "--out", out],
                         capture_output=True, text=True, timeout=1200)
    if run.returncode != 0:
        sys.exit("demo.sh exited %d\n%s\n%s" % (run.returncode, run.stdout, run.stderr))
    with open(out + "/demo.jsonl") as f:
        lines = [json.loads(line) for line in f]

printed = []
for line in run.stdout.splitlines():
    m = re.match(r"frame (\d+) \([0-9.]+ s\): object (\d+) (appears|leaves)\b", line)
    if m:
        printed.append((int(m[1]), int(m[2]), "appear" if m[3] == "appears" else "leave"))
expected = [(e["frame"], e["id"], e["type"]) for e in lines if e["type"] in ("appear", "leave")]
failures = []
if printed != expected:
    failures.append("printed events %s, the JSON Lines hold %s" % (printed, expected))
if not any(kind == "appear" for _, _, kind in expected) or not any(kind == "leave" for _, _, kind in expected):
    failures.append("the demo's run shows no appear or no leave: nothing to check")
for e in lines:
    if e["type"] == "leave":
        if not re.search(r"object %d leaves after %d frames " % (e["id"], e["frames"]), run.stdout):
            failures.append("no line says object %d left after %d frames" % (e["id"], e["frames"]))
end = [e for e in lines if e["type"] == "end"]
if len(end) != 1 or "%d frames, %d objects reported" % (end[0]["frames"], end[0]["objects"]) not in run.stdout:
    failures.append("the closing count does not match the end line %s" % end)
if failures:
    sys.exit("\n".join(failures) + "\n--- demo.sh printed:\n" + run.stdout)
print("ok: %d events printed as written\n%s" % (len(expected), run.stdout))
