#!/usr/bin/env python3
"""The report page in a real headless Chromium, with the network off.

browser_test.py --render BIN --out DIR (--data DATA.json | --line-day RUNS
                [--postgres-server SERVER.sh])

Renders the page (from report data given as a file, or from a made-up day
stored through the station's storage into SQLite, or into a private PostgreSQL
that SERVER.sh starts), opens it and checks: no
script error on the console, no request but the file itself, every chart drawn
(non-blank pixels, limit lines where the data has limits), the figures on the
page equal to the report data (and, for a stored day, to the records), the
hostile texts shown as text and never run, no sideways scrolling on a laptop
or a large screen. Screenshots are kept in DIR.
"""
import argparse
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

LIMIT_RGB = (0x7B, 0x24, 0x1C)  # page.js's colour of a limit line


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(ok, message):
    if not ok:
        fail(message)


def percent(part, whole):
    return "-" if whole == 0 else "%.1f" % (100.0 * part / whole)


def nearest_rank(values, q):
    ordered = sorted(values)
    r = max(1, min(len(ordered), math.ceil(q * len(ordered))))
    return ordered[r - 1]


def dbm(v):
    return "%d dBm" % round(v)


def seconds(ms):
    return "%.2f s" % (ms / 1000.0)


def band_key(ref):
    band = ref.get("band")
    return (band is None, float(band) if band else 0.0, ref.get("name") or "")


def expect_network_off():
    # A documentation address: routed nowhere, and with no network at all the
    # connect fails at once.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect(("192.0.2.1", 80))
    except OSError:
        return
    finally:
        s.close()
    fail("the network is on: run this under offline.sh")


def start_postgres(script, where):
    # A fresh server each time: the day is stored into an empty database.
    if os.path.isdir(where):
        subprocess.run(["bash", script, "stop", where], check=True)
        shutil.rmtree(where)
    started = subprocess.run(["bash", script, "start", where], check=True,
                             stdout=subprocess.PIPE, text=True)
    return started.stdout.strip().splitlines()[-1]


def render(args, out):
    page = os.path.join(out, "report.html")
    if args.data:
        subprocess.run([args.render, args.data, page], check=True)
        with open(args.data, encoding="utf-8") as f:
            return page, json.load(f), None
    data_path = os.path.join(out, "report_data.json")
    records_path = os.path.join(out, "records.jsonl")
    if args.postgres_server:
        url = start_postgres(args.postgres_server, os.path.join(out, "postgresql"))
    else:
        db = os.path.join(out, "line.db")
        for stale in (db, db + "-wal", db + "-shm"):
            if os.path.exists(stale):
                os.unlink(stale)
        url = "sqlite:" + db
    try:
        subprocess.run([args.render, "--line-day", str(args.line_day), url, data_path, page,
                        records_path], check=True)
    finally:
        if args.postgres_server:
            subprocess.run(["bash", args.postgres_server, "stop",
                            os.path.join(out, "postgresql")], check=True)
    with open(data_path, encoding="utf-8") as f:
        data = json.load(f)
    with open(records_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    return page, data, records


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--user-data-dir=" + profile, "--window-size=1600,1000"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"),
                            options=options)


def check_console_and_requests(driver, url):
    errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
    check(not errors, "script errors on the console: %r" % errors)
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        # The browser's own pages load on their own; the report's document is ours.
        if (message.get("method") == "Network.requestWillBeSent"
                and message["params"].get("documentURL") == url):
            urls.append(message["params"]["request"]["url"])
    check(urls, "the browser's request log is empty: it cannot show what was asked for")
    outside = [u for u in urls if not u.startswith(("file://", "data:", "blob:"))]
    check(not outside, "the page asked the network for %r" % outside)


CANVAS_STATE = """
const out = [];
for (const canvas of document.querySelectorAll('canvas')) {
  const chart = Chart.getChart(canvas);
  const ctx = canvas.getContext('2d');
  const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let inked = 0;
  for (let i = 3; i < pixels.length; i += 4) { if (pixels[i] !== 0) { inked++; } }
  const lines = [];
  const ratio = chart ? chart.currentDevicePixelRatio : 1;
  for (const line of (chart && chart.$limitLines) || []) {
    const y = line.top + (line.bottom - line.top) * 0.6;
    const p = ctx.getImageData(Math.round(line.x * ratio), Math.round(y * ratio), 1, 1).data;
    lines.push({label: line.label, rgb: [p[0], p[1], p[2]]});
  }
  out.push({id: canvas.id, width: canvas.width, height: canvas.height, inked: inked,
            chart: !!chart,
            labels: chart ? chart.data.labels : null,
            datasets: chart ? chart.data.datasets.map(d => ({label: d.label, data: d.data})) : null,
            lines: lines});
}
return out;
"""


def check_charts(driver, data):
    canvases = {c["id"]: c for c in driver.execute_script(CANVAS_STATE)}
    refs = sorted(data["reference_signals"], key=band_key)
    measured = [r for r in refs if r["values"]]
    wanted = ((["chart-yield"] if data["yield"] else [])
              + (["chart-causes"] if data["failures_by_cause"] else [])
              + (["chart-durations"] if data["run_durations_ms"] else [])
              + ["chart-ref-%d" % i for i, r in enumerate(refs) if r["values"]])
    check(sorted(canvases) == sorted(wanted), "charts %r, wanted %r" % (sorted(canvases), wanted))
    for c in canvases.values():
        check(c["chart"], "%s has no chart" % c["id"])
        share = c["inked"] / float(c["width"] * c["height"])
        check(share > 0.01, "%s is blank (%.4f of its pixels drawn)" % (c["id"], share))

    if data["failures_by_cause"]:
        causes = canvases["chart-causes"]
        check(causes["labels"] == [c["cause"] for c in data["failures_by_cause"]],
              "the causes chart's labels %r" % causes["labels"])
        check(causes["datasets"][0]["data"] == [c["count"] for c in data["failures_by_cause"]],
              "the causes chart's counts")
    if data["yield"]:
        stations = sorted({r["station"] or "" for r in data["yield"]})
        drawn = canvases["chart-yield"]["datasets"]
        check([d["label"] for d in drawn] == stations, "the yield chart's stations %r" % drawn)
        for d in drawn:
            rows = sorted((r for r in data["yield"] if (r["station"] or "") == d["label"]),
                          key=lambda r: r["hour"] or "")
            want = [round(1000.0 * r["passed"] / r["tested"]) / 10 for r in rows if r["tested"]]
            check([v for v in d["data"] if v is not None] == want,
                  "yield of %r: %r, wanted %r" % (d["label"], d["data"], want))
    if data["run_durations_ms"]:
        bins = canvases["chart-durations"]["datasets"][0]["data"]
        check(sum(bins) == len(data["run_durations_ms"]), "test times binned %d of %d"
              % (sum(bins), len(data["run_durations_ms"])))
    n = 0
    for i, ref in enumerate(refs):
        if not ref["values"]:
            continue
        c = canvases["chart-ref-%d" % i]
        bins = c["datasets"][0]["data"]
        check(sum(bins) == len(ref["values"]), "%s: %d of %d signals binned"
              % (ref["name"], sum(bins), len(ref["values"])))
        limits = [x for x in (ref["min"], ref["max"]) if x is not None]
        check(len(c["lines"]) == len(limits), "%s: %d limit lines for %d limits"
              % (ref["name"], len(c["lines"]), len(limits)))
        for line in c["lines"]:
            check(all(abs(a - b) <= 40 for a, b in zip(line["rgb"], LIMIT_RGB)),
                  "%s: limit line %r not drawn (pixel %r)" % (ref["name"], line["label"], line["rgb"]))
        n += 1
    check(n == len(measured), "reference charts")


# The page's figures as shown, read in one round trip.
PAGE_FIGURES = """
const t = (e) => e ? e.textContent : null;
const figures = (row) => {
  const out = {};
  for (const e of row.querySelectorAll('[data-figure]')) { out[e.dataset.figure] = t(e); }
  return out;
};
const facts = (section) => {
  const out = {};
  for (const d of section.querySelectorAll('dl.facts > div')) {
    out[t(d.querySelector('dt'))] = t(d.querySelector('dd'));
  }
  return out;
};
const refs = {};
for (const s of document.querySelectorAll('section[data-reference]')) {
  refs[s.dataset.reference] = facts(s);
}
const durations = document.getElementById('durations');
return {
  totals: figures(document.querySelector('.figures')),
  yield: [...document.querySelectorAll('#yield-table tbody tr')].map(
    r => ({station: r.dataset.station, hour: r.dataset.hour, figures: figures(r)})),
  causes: [...document.querySelectorAll('#causes-table tbody tr')].map(
    r => [r.dataset.cause, figures(r).count]),
  references: refs,
  durations: durations ? facts(durations) : {},
  failures: [...document.querySelectorAll('#failures-table tbody tr')].map(
    r => ({run: r.dataset.run, cells: [...r.querySelectorAll('td')].map(t),
           log: t(r.querySelector('pre.log'))})),
};
"""

COUNTS = ("tested", "passed", "failed", "errors", "aborted")


def check_figures(driver, data):
    page = driver.execute_script(PAGE_FIGURES)
    totals = data["totals"]
    want = {k: str(totals[k]) for k in COUNTS}
    want["yield"] = percent(totals["passed"], totals["tested"])
    check(page["totals"] == want, "totals %r on the page, %r in the data" % (page["totals"], want))

    def row_figures(r):
        out = {k: str(r[k]) for k in COUNTS}
        out["yield"] = percent(r["passed"], r["tested"])
        return out

    want = [{"station": r["station"] or "", "hour": r["hour"] or "", "figures": row_figures(r)}
            for r in data["yield"]]
    check(page["yield"] == want, "yield rows %r, wanted %r" % (page["yield"], want))

    want = [[c["cause"], str(c["count"])] for c in data["failures_by_cause"]]
    check(page["causes"] == want, "failures by cause %r, wanted %r" % (page["causes"], want))

    check(sorted(page["references"]) == sorted(r["name"] for r in data["reference_signals"]),
          "reference sections %r" % sorted(page["references"]))
    for ref in data["reference_signals"]:
        values, lo, hi = ref["values"], ref["min"], ref["max"]
        if not values:
            continue
        below = sum(1 for v in values if lo is not None and v < lo)
        above = sum(1 for v in values if hi is not None and v > hi)
        want = {"measured": str(len(values)), "within limits": str(len(values) - below - above),
                "below min": str(below), "above max": str(above),
                "median": dbm(nearest_rank(values, 0.5)), "lowest": dbm(min(values)),
                "highest": dbm(max(values))}
        got = page["references"][ref["name"]]
        check(got == want, "%s: %r, wanted %r" % (ref["name"], got, want))

    ms = data["run_durations_ms"]
    if ms:
        want = {"runs": str(len(ms)), "median": seconds(nearest_rank(ms, 0.5)),
                "90 % within": seconds(nearest_rank(ms, 0.9)), "longest": seconds(max(ms))}
        check(page["durations"] == want, "test times %r, wanted %r" % (page["durations"], want))

    check(len(page["failures"]) == len(data["last_failures"]), "failed boards listed")
    for row, want in zip(page["failures"], data["last_failures"]):
        check(row["run"] == want["run_id"], "failed run %r" % want["run_id"])
        check(row["cells"][:5] == [want["start"] or "", want["station"] or "", want["board"] or "",
                                   want["outcome"] or "", want["cause"] or ""],
              "failed board %r: %r" % (want["run_id"], row["cells"][:5]))
        # The HTML parser reads a CR LF or a lone CR as a newline.
        log = (want["log"] or "").replace("\r\n", "\n").replace("\r", "\n")
        check((row["log"] or "") == log, "log of %r: %r, wanted %r" % (want["run_id"], row["log"], log))


def check_records(data, records):
    """The stored day's own counts, against the database's report."""
    count = lambda outcome: sum(1 for r in records if r["outcome"] == outcome)
    want = {"tested": len(records), "passed": count("PASS"), "failed": count("FAIL"),
            "errors": count("ERROR"), "aborted": count("ABORTED")}
    check(data["totals"] == want, "report totals %r, the records give %r" % (data["totals"], want))
    causes = {}
    for r in records:
        if r["outcome"] != "PASS":
            causes[r["cause"]] = causes.get(r["cause"], 0) + 1
    got = {c["cause"]: c["count"] for c in data["failures_by_cause"]}
    check(got == causes, "causes %r, the records give %r" % (got, causes))


def check_hostile(driver):
    check(driver.execute_script("return typeof window.__pwned") == "undefined",
          "a hostile text ran: window.__pwned = %r" % driver.execute_script("return window.__pwned"))
    check(not driver.find_elements(By.CSS_SELECTOR, "img, b, iframe"), "hostile markup became elements")
    scripts = driver.find_elements(By.TAG_NAME, "script")
    check(len(scripts) == 3, "%d script elements, the page has 3" % len(scripts))
    body = driver.find_element(By.TAG_NAME, "body").get_attribute("textContent")
    check("window.__pwned='log'" in body or "window.__pwned='station'" in body,
          "the hostile texts are not shown as text")


def check_layout_and_shoot(driver, out):
    for name, width in (("laptop", 1280), ("large", 2560)):
        driver.set_window_size(width, 900)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(width, min(height + 200, 16000))
        over = driver.execute_script(
            "const e = document.documentElement; return e.scrollWidth - e.clientWidth")
        check(over <= 0, "at %d px wide the page scrolls sideways by %d px" % (width, over))
        shot = os.path.join(out, "report-%s.png" % name)
        check(driver.save_screenshot(shot), "no screenshot")
        print("screenshot: " + shot)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--render", required=True)
    p.add_argument("--out", required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--data")
    g.add_argument("--line-day", type=int)
    p.add_argument("--postgres-server")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    expect_network_off()
    page, data, records = render(args, args.out)
    if records is not None:
        check_records(data, records)
    with tempfile.TemporaryDirectory(prefix="report-browser-") as profile:
        driver = start_browser(profile)
        try:
            url = "file://" + os.path.abspath(page)
            driver.get(url)
            WebDriverWait(driver, 60).until(
                lambda d: d.execute_script("return document.readyState") == "complete")
            check_console_and_requests(driver, url)
            check(driver.execute_script("return document.documentElement.dataset.charts"),
                  "the page's script did not finish")
            check_charts(driver, data)
            check_figures(driver, data)
            check_hostile(driver)
            check_layout_and_shoot(driver, args.out)
        finally:
            driver.quit()
    print("report page checked: " + page)


if __name__ == "__main__":
    main()
