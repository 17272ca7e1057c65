#!/usr/bin/env bash
# Opens the report of a 40-channel sweep with a failing channel in headless Chromium, as a person
# would: renders it to a PNG and checks the page the browser built (no script error, the verdict
# shown, one bar per channel).
# Usage: scripts/report_browser_check.sh TOOL [PNG]   TOOL is a built bt-hw-test; PNG keeps the
# screenshot (as docs/report-sweep.png is made).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$1
keep=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/record"
cp tests/tool/records/sweep40.json "$work/record/record.json"
"$tool" report "$work/record" >/dev/null
page="file://$work/record/report.html"

source scripts/chromium.inc
browser --window-size=1100,900 --screenshot="$work/report.png" "$page" 2>"$work/screenshot.log" \
  >/dev/null
browser --dump-dom "$page" >"$work/dom.html" 2>"$work/dom.log"

python3 - "$work" <<'PY'
import html.parser
import re
import struct
import sys

work = sys.argv[1]
faults = []
for log in ("screenshot.log", "dom.log"):
    text = open(f"{work}/{log}", encoding="utf-8", errors="replace").read()
    for line in text.splitlines():
        if re.search(r"CONSOLE|Uncaught|SyntaxError|ReferenceError", line):
            faults.append(f"script error: {line}")

class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.channels = []
        self.verdicts = {}
        self.banner = None
        self.in_banner = 0
        self.banner_text = ""
        self.scripts = 0
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "script":
            self.scripts += 1
        if tag == "rect" and "bar" in a.get("class", "").split():
            channel = int(a["data-channel"])
            self.channels.append(channel)
            self.verdicts[channel] = a.get("data-verdict")
        if a.get("id") == "verdict":
            self.banner = a.get("data-verdict")
            self.in_banner = 1
        elif self.in_banner:
            self.in_banner += 1
    def handle_endtag(self, tag):
        if self.in_banner:
            self.in_banner -= 1
    def handle_data(self, data):
        if self.in_banner:
            self.banner_text += data

page = Page()
page.feed(open(f"{work}/dom.html", encoding="utf-8").read())
if page.scripts:
    faults.append(f"{page.scripts} script elements in a report that has none")
if page.channels != list(range(40)):
    faults.append(f"bars for channels {page.channels}, not one for each of 0..39")
failing = sorted(c for c, v in page.verdicts.items() if v == "FAIL")
if failing != [17]:
    faults.append(f"failing bars {failing}, not channel 17")
if page.banner != "FAIL" or not page.banner_text.strip().startswith("FAIL"):
    faults.append(f"verdict shown: {page.banner!r} {page.banner_text.strip()[:40]!r}")

png = open(f"{work}/report.png", "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    faults.append("the screenshot is not a PNG")
else:
    width, height = struct.unpack(">II", png[16:24])
    if (width, height) != (1100, 900):
        faults.append(f"screenshot of {width}x{height}")
for fault in faults:
    print(f"report in the browser: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
print(f"report in the browser: verdict {page.banner}, {len(page.channels)} bars, "
      f"channel {failing[0]} failing, no script error")
PY
[ -z "$keep" ] || cp "$work/report.png" "$keep"
