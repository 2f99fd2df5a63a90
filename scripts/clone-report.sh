#!/usr/bin/env bash
# Near-copy pairs in the tools, their tests and the manual pages, counted by
# kind, as the pinned clone detector (jscpd, from npm, installed into
# build/clone-detector) finds them:
#   exact     the same tokens
#   renamed   the same tokens but for identifiers (--ignore-identifiers)
#   similar   two such runs with at most 3 lines between them that differ
#             (--max-gap-lines 3)
#
#   scripts/clone-report.sh            this tree
#   scripts/clone-report.sh TREE       another tree (a checkout of an older commit)
#   scripts/clone-report.sh --kernels  the per-instruction-set kernel files
#                                      (src/kernels/x86, src/kernels/neon):
#                                      lists every exact pair between them and
#                                      fails when there is one. Pairs that
#                                      differ only in identifiers (the
#                                      intrinsics' names) are the twins the
#                                      templates leave and are not counted.
#   UPFLOW_CLONE_JSON=FILE             also keep the detector's JSON report
#
# Prints a Markdown table: per kind, the pairs and their duplicated lines in
# tools/, tests/ and docs/man/ (the parts of the pages kept by hand), and a
# pair that crosses two of them under the first file's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kernels=false
if [[ ${1:-} == --kernels ]]; then kernels=true; shift; fi
tree=$(cd "${1:-$here}" && pwd)
jscpd_version=5.3.2
detector=${UPFLOW_CLONE_DETECTOR:-$here/build/clone-detector}
if [[ ! -x $detector/node_modules/.bin/jscpd ]] ||
   [[ $("$detector/node_modules/.bin/jscpd" --version) != "jscpd $jscpd_version" ]]; then
  mkdir -p "$detector"
  [[ -e $detector/package.json ]] || echo '{"name": "upflow-clone-detector", "private": true}' >"$detector/package.json"
  (cd "$detector" && npm install --save-exact --no-audit --no-fund "jscpd@$jscpd_version" >&2)
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The manual pages as they are kept by hand: the OPTIONS that
# scripts/option-docs.py writes from the programs, and its copies of the
# shared sections in docs/man/fragments/, are one text each, not copies.
if $kernels; then
  (cd "$tree" && "$detector/node_modules/.bin/jscpd" --no-gitignore -r json -o "$out/report" --no-colors \
    --absolute src/kernels/x86 src/kernels/neon >/dev/null)
  exec /usr/bin/python3 - "$out/report/jscpd-report.json" "$tree" <<'EOF'
import json, os, sys
report = json.load(open(sys.argv[1]))
pairs = [c for c in report["duplicates"] if c["firstFile"]["name"] != c["secondFile"]["name"]]
for c in pairs:
    a, b = (os.path.relpath(c[f]["name"], sys.argv[2]) for f in ("firstFile", "secondFile"))
    print(f"{a}:{c['firstFile']['start']}-{c['firstFile']['end']} and "
          f"{b}:{c['secondFile']['start']}-{c['secondFile']['end']}: {c['lines']} lines alike")
print(f"{len(pairs)} pairs of per-set kernel files alike beyond their intrinsics' names")
sys.exit(1 if pairs else 0)
EOF
fi
mkdir -p "$out/docs/man"
for page in "$tree"/docs/man/*.scd "$tree"/docs/man/fragments/*.scd; do
  [[ -e $page ]] || continue
  sed -e '/^; The options below are generated/,/^; End of the generated options/d' \
      -e '/^; From docs\/man\/fragments\//,/^; End of .*\.scd\.$/d' "$page" >"$out/docs/man/${page##*/}"
done
(cd "$tree" && "$detector/node_modules/.bin/jscpd" --ignore-identifiers --max-gap-lines 3 --no-gitignore \
  --formats-exts "markdown:md,scd" -i "**/build*/**,**/node_modules/**" \
  -r json -o "$out/report" --no-colors --absolute tools tests "$out/docs/man" >/dev/null)
if [[ -n ${UPFLOW_CLONE_JSON:-} ]]; then cp "$out/report/jscpd-report.json" "$UPFLOW_CLONE_JSON"; fi
/usr/bin/python3 - "$out/report/jscpd-report.json" "$tree" "$out" <<'EOF'
import collections, json, os, sys
report = json.load(open(sys.argv[1]))
tree = sys.argv[2]
copies = sys.argv[3]
areas = ["tools", "tests", "docs"]
pairs = collections.Counter()
lines = collections.Counter()
for clone in report["duplicates"]:
    kind = clone.get("kind", "exact")
    name = clone["firstFile"]["name"]
    area = os.path.relpath(name, copies if name.startswith(copies + os.sep) else tree).split(os.sep)[0]
    pairs[kind, area] += 1
    lines[kind, area] += clone["lines"]
print("| kind | " + " | ".join(f"{a}/: pairs (lines)" for a in areas) + " | all: pairs (lines) |")
print("|---|" + "---|" * (len(areas) + 1))
for kind in ["exact", "renamed", "similar"]:
    cells = [f"{pairs[kind, a]} ({lines[kind, a]})" for a in areas]
    total = sum(pairs[kind, a] for a in areas), sum(lines[kind, a] for a in areas)
    print(f"| {kind} | " + " | ".join(cells) + f" | {total[0]} ({total[1]}) |")
EOF
