#!/usr/bin/env bash
# Opens the reports of two 40-channel sweeps in headless Chromium, as a person would: one run
# once with channel 17 failing its error rate, one run twice over with channel 17 failing its
# packet rate alone. Each is rendered to a PNG, and the page as the browser laid it out is
# measured from a page of the check's own that holds it in a frame: no script in the report,
# the verdict shown, a chart per limited measurement with one mark per channel, the failing
# channel's mark on the failing side of its limit line, tick labels that differ and do not
# overlap, and a page of bounded height.
# Usage: scripts/report_browser_check.sh TOOL [PNG]   TOOL is a built bt-hw-test; PNG keeps the
# screenshot of the repeated sweep's report (as docs/report-sweep.png is made).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$1
keep=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source scripts/chromium.inc

# The tallest page the repeated sweep may make at the screenshot's width: two charts, the plain
# repeated step's, the table of 42 steps and the timeline.
max_height=6000
for name in sweep40 sweep40x2; do
  mkdir "$work/$name"
  cp "tests/tool/records/$name.json" "$work/$name/record.json"
  "$tool" report "$work/$name" >/dev/null
  cat >"$work/$name-measure.html" <<HTML
<!DOCTYPE html><html><body>
<iframe id="report" src="$name/report.html" style="width:1100px;height:900px;border:0"></iframe>
<script>
document.getElementById("report").addEventListener("load", function () {
  var d = this.contentDocument;
  var page = {height: d.documentElement.scrollHeight, scripts: d.scripts.length,
              banner: d.getElementById("verdict").dataset.verdict,
              banner_text: d.getElementById("verdict").textContent, charts: []};
  d.querySelectorAll("figure.chart.sweep").forEach(function (figure) {
    var middle = function (e) { var b = e.getBoundingClientRect(); return b.top + b.height / 2; };
    var chart = {measurement: figure.dataset.measurement, channels: [], ticks: [], limits: []};
    figure.querySelectorAll("g.channel").forEach(function (g) {
      var mark = g.querySelector("circle.mark");
      var box = mark ? mark.getBoundingClientRect() : null;
      chart.channels.push({channel: Number(g.dataset.channel), verdict: g.dataset.verdict,
                           y: box ? middle(mark) : null, shown: box ? box.width > 0 : false});
    });
    figure.querySelectorAll("text.axis-tick").forEach(function (t) {
      var b = t.getBoundingClientRect();
      chart.ticks.push({text: t.textContent, top: b.top, bottom: b.bottom, width: b.width});
    });
    figure.querySelectorAll("line.limit").forEach(function (l) {
      chart.limits.push({y: middle(l), marginal: l.classList.contains("marginal")});
    });
    page.charts.push(chart);
  });
  var out = document.createElement("pre");
  out.id = "measured";
  out.textContent = JSON.stringify(page);
  document.body.appendChild(out);
});
</script></body></html>
HTML
  browser --window-size=1100,900 --screenshot="$work/$name.png" "file://$work/$name/report.html" \
    2>"$work/$name-screenshot.log" >/dev/null
  browser --allow-file-access-from-files --virtual-time-budget=10000 --dump-dom \
    "file://$work/$name-measure.html" >"$work/$name-dom.html" 2>"$work/$name-dom.log"
done

python3 - "$work" "$max_height" <<'PY'
import html
import json
import re
import struct
import sys

work, max_height = sys.argv[1], int(sys.argv[2])
faults = []
said = []


def measured(name):
    for log in (f"{name}-screenshot.log", f"{name}-dom.log"):
        text = open(f"{work}/{log}", encoding="utf-8", errors="replace").read()
        for line in text.splitlines():
            if re.search(r"Uncaught|SyntaxError|ReferenceError|TypeError", line):
                faults.append(f"{name}: script error: {line}")
    dom = open(f"{work}/{name}-dom.html", encoding="utf-8").read()
    found = re.search(r'<pre id="measured">(.*?)</pre>', dom, re.S)
    if not found:
        faults.append(f"{name}: the page was not measured")
        return None
    png = open(f"{work}/{name}.png", "rb").read()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", png[16:24]) != (1100, 900):
        faults.append(f"{name}: the screenshot is not a 1100x900 PNG")
    return json.loads(html.unescape(found.group(1)))


def check_chart(name, chart, failing):
    """One mark per channel 0..39, shown; `failing` the channels failing; tick labels distinct
    and apart; a failing mark on the far side of every hard limit line from the passing ones."""
    where = f"{name} {chart['measurement']}"
    channels = [c["channel"] for c in chart["channels"]]
    if channels != list(range(40)):
        faults.append(f"{where}: marks for channels {channels}, not one for each of 0..39")
    if not all(c["shown"] for c in chart["channels"]):
        faults.append(f"{where}: a channel's mark is not shown")
    bad = sorted(c["channel"] for c in chart["channels"] if c["verdict"] == "FAIL")
    if bad != failing:
        faults.append(f"{where}: failing channels {bad}, not {failing}")
    texts = [t["text"] for t in chart["ticks"]]
    if len(texts) < 3 or len(set(texts)) != len(texts):
        faults.append(f"{where}: tick labels {texts}")
    ticks = sorted(chart["ticks"], key=lambda t: t["top"])
    for upper, lower in zip(ticks, ticks[1:]):
        if upper["bottom"] > lower["top"]:
            faults.append(f"{where}: tick labels {upper['text']} and {lower['text']} overlap")
    hard = [l["y"] for l in chart["limits"] if not l["marginal"]]
    if not hard:
        faults.append(f"{where}: no limit line")
    passing = [c["y"] for c in chart["channels"] if c["verdict"] == "PASS"]
    # Each line has every passing mark on one side of it; a failing mark lies beyond one of them.
    sides = [{y > line for y in passing} for line in hard]
    if any(len(side) != 1 for side in sides):
        faults.append(f"{where}: passing marks on both sides of a limit line")
    for c in chart["channels"]:
        if c["verdict"] == "FAIL" and not any(
                side and (c["y"] > line) not in side for line, side in zip(hard, sides)):
            faults.append(f"{where}: channel {c['channel']} fails but is not beyond its limit")


once = measured("sweep40")
if once:
    if once["scripts"]:
        faults.append(f"sweep40: {once['scripts']} script elements in a report that has none")
    if once["banner"] != "FAIL" or not once["banner_text"].strip().startswith("FAIL"):
        faults.append(f"sweep40: verdict shown: {once['banner']!r}")
    charts = {c["measurement"]: c for c in once["charts"]}
    if list(charts) != ["packet_error_rate"]:
        faults.append(f"sweep40: charts of {list(charts)}, not of the error rate alone")
    else:
        check_chart("sweep40", charts["packet_error_rate"], [17])
    said.append(f"sweep40 {len(once['charts'])} chart, {once['height']} px")

twice = measured("sweep40x2")
if twice:
    if twice["scripts"]:
        faults.append(f"sweep40x2: {twice['scripts']} script elements in a report that has none")
    charts = {c["measurement"]: c for c in twice["charts"]}
    if sorted(charts) != ["packet_error_rate", "packets_per_s"]:
        faults.append(f"sweep40x2: charts of {sorted(charts)}, not of the rate and error rate")
    else:
        # Channel 17 fails its packet rate alone; on the error rate it is marginal.
        check_chart("sweep40x2", charts["packets_per_s"], [17])
        check_chart("sweep40x2", charts["packet_error_rate"], [])
    if twice["height"] > max_height:
        faults.append(f"sweep40x2: a page {twice['height']} px tall, more than {max_height}")
    said.append(f"sweep40x2 {len(twice['charts'])} charts, channel 17 failing packets_per_s, "
                f"{twice['height']} px")

for fault in faults:
    print(f"report in the browser: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
print("report in the browser: " + "; ".join(said) + "; distinct ticks, no script error")
PY
[ -z "$keep" ] || cp "$work/sweep40x2.png" "$keep"
