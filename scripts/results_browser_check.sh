#!/usr/bin/env bash
# Opens the results dashboard of a few runs in headless Chromium, as a person would: six units on
# the simulated controller, three of them on the weak one whose channel 17 fails and two of those
# retested on the sound one, written into a SQLite results database; `results --html` makes the
# page, which is rendered to a PNG and its DOM checked (no script error, the script ran, the yield over time, one Pareto bar per failing
# pair, a histogram and a control chart per limited measurement, as `results --json` counts them).
# Usage: scripts/results_browser_check.sh TOOL [PNG]   PNG keeps the screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "$1")
keep=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/plan.toml" <<'PLAN'
name = "dashboard check"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channels = [16, 17]
duration_s = 1
expected_rate = 1600
[step.limits.packet_error_rate]
max = 0.308
[step.limits.packets_per_s]
min = 1000
PLAN
db="sqlite:$work/results.sqlite"
export BTHW_SIM_TIME_SCALE=0.01 BTHW_TRANSPORT_TIMEOUT_MS=200
# U2, U4 and U6 on the weak controller first; the retests of U2 and U4 pass.
for run in U1:sim U2:sim:weak U3:sim U4:sim:weak U5:sim U6:sim:weak U2:sim U4:sim; do
  (cd "$work" && BTHW_TRANSPORT=${run#*:} "$tool" plan plan.toml --unit "${run%%:*}" \
    --results "$db" >/dev/null 2>&1) || true
done
"$tool" results --results "$db" --json >"$work/figures.json"
"$tool" results --results "$db" --html "$work/dashboard.html" >/dev/null 2>&1
page="file://$work/dashboard.html"

source scripts/chromium.inc
browser --window-size=1200,1400 --screenshot="$work/dashboard.png" "$page" \
  2>"$work/screenshot.log" >/dev/null
browser --dump-dom "$page" >"$work/dom.html" 2>"$work/dom.log"

python3 - "$work" <<'PY'
import html.parser
import json
import re
import struct
import sys

work = sys.argv[1]
faults = []
for log in ("screenshot.log", "dom.log"):
    text = open(f"{work}/{log}", encoding="utf-8", errors="replace").read()
    for line in text.splitlines():
        if re.search(r"CONSOLE|Uncaught|SyntaxError|ReferenceError|TypeError", line):
            faults.append(f"script error: {line}")

figures = json.load(open(f"{work}/figures.json"))["plans"]
if len(figures) != 1:
    faults.append(f"{len(figures)} plans in the figures, not 1")

class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ready = None
        self.svgs = {}
        self.bars = []
        self.days = 0
        self.fetched = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "body":
            self.ready = a.get("data-ready")
        if tag == "svg":
            kind = a.get("class", "")
            self.svgs[kind] = self.svgs.get(kind, 0) + 1
        if tag == "rect" and a.get("class") == "bar":
            self.bars.append((a.get("data-step"), a.get("data-measurement"),
                              int(a.get("data-failures"))))
        if tag == "circle" and a.get("class") == "day":
            self.days += 1
        for key in ("src", "href"):
            if key in a:
                self.fetched.append(f"{tag} {key}={a[key]}")

page = Page()
page.feed(open(f"{work}/dom.html", encoding="utf-8").read())
if page.ready != "1":
    faults.append("the page's script did not run")
if page.fetched:
    faults.append(f"the page fetches {page.fetched}")
if figures:
    plan = figures[0]
    pareto = [(e["step"], e["measurement"], e["failures"]) for e in plan["pareto"]]
    if not pareto:
        faults.append("no failing pair in the figures: the weak units did not fail")
    if page.bars != pareto:
        faults.append(f"Pareto bars {page.bars}, not {pareto}")
    measured = len(plan["measurements"])
    for kind in ("histogram", "control"):
        if page.svgs.get(kind, 0) != measured:
            faults.append(f"{page.svgs.get(kind, 0)} {kind} charts for {measured} measurements")
    if page.svgs.get("yield", 0) != 1 or page.days < 1:
        faults.append("no yield over time")

png = open(f"{work}/dashboard.png", "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    faults.append("the screenshot is not a PNG")
for fault in faults:
    print(f"dashboard in the browser: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
plan = figures[0]
print(f"dashboard in the browser: {plan['runs']} runs, {len(page.bars)} Pareto bars, "
      f"{page.svgs['histogram']} histograms and control charts, no script error")
PY
[ -z "$keep" ] || cp "$work/dashboard.png" "$keep"
