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
import calendar
import decimal
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import TimeoutException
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
        made = ["--line-week", str(args.line_week)] if args.line_week else [
            "--line-day", str(args.line_day)]
        subprocess.run([args.render] + made + [url, data_path, page, records_path], check=True)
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
    fails = [c for c in data["causes"] if c["outcome"] == "FAIL"]
    errors = [c for c in data["causes"] if c["outcome"] != "FAIL"]
    groups = {(s["name"], s["band"]) for s in data["signals"]}
    wanted = ["chart-yield", "chart-causes", "chart-errors", "chart-durations"] + [
        "chart-signal-%d" % i for i in range(len(groups))]
    check(sorted(canvases) == sorted(wanted), "charts %r, wanted %r" % (sorted(canvases), wanted))
    drawn = {"chart-yield": any(h["yield"] is not None for h in data["figures"]["hours"]),
             "chart-causes": bool(fails), "chart-errors": bool(errors),
             "chart-durations": bool(data["durations"])}
    for c in canvases.values():
        check(c["chart"], "%s has no chart" % c["id"])
        if drawn.get(c["id"], True):
            share = c["inked"] / float(c["width"] * c["height"])
            check(share > 0.01, "%s is blank (%.4f of its pixels drawn)" % (c["id"], share))
    # The Pareto: FAIL causes alone, largest first, and the cumulative line to 100 %.
    by = {}
    for c in fails:
        by[c["cause"]] = by.get(c["cause"], 0) + c["count"]
    pareto = canvases["chart-causes"]
    want = sorted(by.items(), key=lambda kv: (-kv[1], kv[0]))
    check(pareto["labels"] == [k for k, _ in want], "pareto labels %r" % pareto["labels"])
    check(pareto["datasets"][0]["data"] == [v for _, v in want], "pareto counts")
    if want:
        check(abs(pareto["datasets"][1]["data"][-1] - 100) < 1e-9, "the cumulative line ends at 100 %")
    for c in canvases.values():
        if c["id"].startswith("chart-signal-"):
            check(c["lines"], "%s draws no limit" % c["id"])
            for line in c["lines"]:
                check(tuple(line["rgb"]) == LIMIT_RGB, "%s: %s not drawn" % (c["id"], line["label"]))


def check_figures(driver, data):
    rows = driver.execute_script("""
      return [...document.querySelectorAll('#figures-table tbody tr')].map(tr => {
        const out = {station: tr.dataset.station};
        for (const td of tr.querySelectorAll('td[data-figure]')) { out[td.dataset.figure] = td.textContent; }
        return out; });""")

    def shown(f, station):
        y = lambda v: "-" if v is None else "%.1f %%" % v
        return {"station": station, "tested": str(f["tested"]), "yield": y(f["yield"]),
                "first_pass_yield": y(f["first_pass_yield"]), "passed": str(f["passed"]),
                "retests": str(f["retests"]), "failed": str(f["failed"]),
                "errors": str(f["errors"] + f["aborted"])}
    want = [shown(s, s["station"] or "") for s in data["figures"]["stations"]]
    want.append(shown(data["figures"]["total"], "total"))
    check(rows == want, "top screen %r, wanted %r" % (rows, want))


def figures_of(records):
    """The definitions worked out again from the records themselves."""
    duts = {}
    for r in sorted(records, key=lambda r: (r["start"], r["run_id"])):
        dut = ((r.get("dut") or {}).get("serial") or r["board"].get("id") or r["board"].get("mac"))
        duts.setdefault(dut, []).append(r["outcome"])
    f = dict(tested=len(duts), judged=0, passed=0, first_pass=0, retests=0, failed=0, errors=0,
             aborted=0)
    for outcomes in duts.values():
        verdicts = [o for o in outcomes if o in ("PASS", "FAIL")]
        f["failed"] += outcomes.count("FAIL")
        f["aborted"] += outcomes.count("ABORTED")
        f["errors"] += sum(1 for o in outcomes if o not in ("PASS", "FAIL", "ABORTED"))
        if verdicts:
            f["judged"] += 1
            f["passed"] += verdicts[-1] == "PASS"
            f["first_pass"] += verdicts[0] == "PASS"
            f["retests"] += len(verdicts) - 1
    return f, duts


def check_records(data, records):
    """The stored day's own figures, against the database's."""
    want, _ = figures_of(records)
    got = {k: data["figures"]["total"][k] for k in want}
    check(got == want, "figures %r, the records give %r" % (got, want))
    causes = {}
    for r in records:
        if r["outcome"] == "FAIL":
            causes[r["cause"]] = causes.get(r["cause"], 0) + 1
    got = {}
    for c in data["causes"]:
        if c["outcome"] == "FAIL":
            got[c["cause"]] = got.get(c["cause"], 0) + c["count"]
    check(got == causes, "causes %r, the records give %r" % (got, causes))


def epoch_s(utc):
    """Whole seconds of a record's UTC time, as the page keeps them."""
    return calendar.timegm(time.strptime(utc[:19], "%Y-%m-%dT%H:%M:%S"))


def check_table(driver, data):
    """Every DUT's row as the page's script reads it from the page, against the database's."""
    rows = driver.execute_script("""
      const r = window.merrowReport, at = s => s === null ? null : r.base / 1000 + s;
      return r.duts.map(d => [d[0], d[1], d[2], d[3], d[4], d[5], d[6], at(d[7]), at(d[8]), d[9]]);""")
    want = [[d["dut"], d["station"], d["slot"], d["attempts"], d["first"], d["final"], d["cause"],
             epoch_s(d["start"]), epoch_s(d["last_start"]) if d["attempts"] > 1 else None,
             d["duration_ms"]] for d in data["duts"]]
    check(len(rows) == len(want), "the page has %d DUTs, the database %d" % (len(rows), len(want)))
    wrong = [(r, w) for r, w in zip(rows, want) if r != w]
    check(not wrong, "%d DUTs' rows differ from the database's, the first %r" % (
        len(wrong), wrong[:1]))


def check_duts(driver, data):
    duts = data["duts"]
    shown = lambda: driver.execute_script(
        "return [...document.querySelectorAll('#dut-table tr.dut')].map(tr => tr.dataset.dut)")

    def choose(select, value):
        driver.execute_script(
            "const s = document.getElementById(arguments[0]); s.value = arguments[1];"
            "s.dispatchEvent(new Event('input'));", select, value)

    check(len(shown()) == min(100, len(duts)), "the DUT table is not folded to 100 rows")
    # The filters: each final verdict, a station, a cause.
    for outcome in ("FAIL", "PASS"):
        choose("f-outcome", outcome)
        want = [d["dut"] for d in duts if d["final"] == outcome][:100]
        check(shown() == want, "filter %s: %r, wanted %r" % (outcome, shown()[:5], want[:5]))
    choose("f-outcome", "")
    station = duts[-1]["station"]
    choose("f-station", station)
    want = [d["dut"] for d in duts if d["station"] == station][:100]
    check(shown() == want, "filter station %s: %r, wanted %r" % (station, shown()[:5], want[:5]))
    choose("f-station", "")
    causes = sorted({d["cause"] for d in duts if d["cause"] is not None})
    check(causes, "no DUT with a cause")
    choose("f-cause", causes[-1])
    want = [d["dut"] for d in duts if d["cause"] == causes[-1]][:100]
    check(shown() == want, "filter cause %s: %r, wanted %r" % (causes[-1], shown()[:5], want[:5]))
    choose("f-cause", "")
    # A DUT that did not pass first time, found by its serial, its attempts opened.
    retried = [d for d in duts if d["attempts"] > 1 or d["final"] != "PASS"]
    check(retried, "the day has no DUT that did not pass first time")
    dut = retried[0]
    serial = dut["dut"]
    choose("f-serial", serial)
    check(shown() == [serial] or serial in shown(), "search for %r shows %r" % (serial, shown()))
    if shown() != [serial]:
        driver.find_element(By.CSS_SELECTOR, "#dut-table tr.dut[data-dut='%s']" % serial).click()
    attempts = driver.find_elements(By.CSS_SELECTOR, "#dut-table tr.open div.attempt")
    check(len(attempts) == len(data["details"][serial]) == dut["attempts"],
          "%r opens %d attempts, it had %d" % (serial, len(attempts), dut["attempts"]))
    text = attempts[-1].text
    last = data["details"][serial][-1]
    check(last["run_id"] in text and last["outcome"] in text, "the last attempt is not shown")
    for step in last["steps"]:
        check(str(step[0]) in text, "step %r not shown" % step[0])
        check(seconds_shown(step[1]) in text, "step %r's time not shown" % step[0])
    for limit in last["limits"]:
        check(all(js_text(v) in text for v in (limit[1], limit[3])),
              "limit %r and its measured value not shown" % limit[1])
    # One that passed at once opens to its one attempt's time.
    plain = [d for d in duts if d["attempts"] == 1 and d["final"] == "PASS"]
    if plain:
        choose("f-serial", plain[0]["dut"])
        if not driver.find_elements(By.CSS_SELECTOR, "#dut-table tr.open"):
            driver.find_element(By.CSS_SELECTOR,
                                "#dut-table tr.dut[data-dut='%s']" % plain[0]["dut"]).click()
        opened = driver.find_elements(By.CSS_SELECTOR, "#dut-table tr.open div.detail")
        check(opened and "Passed at its one attempt" in opened[0].text
              and seconds_shown(plain[0]["duration_ms"]) in opened[0].text,
              "%r does not open to its one attempt" % plain[0]["dut"])


def js_text(v):
    """A value as the page's table cell shows it."""
    if v is None:
        return "-"
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def seconds_shown(ms):
    # As toFixed(1) rounds the double: its exact value, a tie upwards.
    if ms is None:
        return "-"
    return "%s s" % decimal.Decimal(ms / 1000.0).quantize(decimal.Decimal("0.1"),
                                                           rounding=decimal.ROUND_HALF_UP)


def check_hostile(driver):
    check(driver.execute_script("return typeof window.__pwned") == "undefined",
          "a hostile text ran: window.__pwned = %r" % driver.execute_script("return window.__pwned"))
    check(not driver.find_elements(By.CSS_SELECTOR, "img, b, iframe"), "hostile markup became elements")
    scripts = driver.find_elements(By.TAG_NAME, "script")
    check(len(scripts) == 3, "%d script elements, the page has 3" % len(scripts))
    body = driver.find_element(By.TAG_NAME, "body").get_attribute("textContent")
    check("window.__pwned='log'" in body or "window.__pwned='station'" in body,
          "the hostile texts are not shown as text")


def check_week(driver, data, out):
    """What a week shows: its nights and day off as gaps, one station's weaker signal, the zone."""
    canvases = {c["id"]: c for c in driver.execute_script(CANVAS_STATE)}
    for d in canvases["chart-yield"]["datasets"]:
        xs = [p["x"] for p in d["data"] if p["y"] is not None]
        gaps = [p for p in d["data"] if p["y"] is None]
        check(len(gaps) >= 4, "%s: %d gaps in a week with four nights and a day off" % (
            d["label"], len(gaps)))
        check(max(xs) - min(xs) > 4 * 86400 * 1000, "%s: the time axis does not span the week" % d["label"])
    signals = [c for c in canvases.values() if c["id"].startswith("chart-signal-")]
    check(signals, "no signal chart")
    for c in signals:
        mean = {}
        for d in c["datasets"]:
            n = sum(p["y"] for p in d["data"])
            mean[d["label"]] = sum(p["x"] * p["y"] for p in d["data"]) / n
        check(sorted(mean) == ["st-1", "st-2"], "%s: stations %r" % (c["id"], sorted(mean)))
        check(mean["st-2"] < mean["st-1"] - 5,
              "%s: st-2's weaker signal is not apart: %r" % (c["id"], mean))
    text = driver.find_element(By.ID, "window").text
    check("Europe/Berlin" in text, "the page does not name its zone: %r" % text)
    # Berlin's times: the first DUT's first start, an hour after UTC's 06:00.
    driver.execute_script(
        "const s = document.getElementById('f-serial'); s.value = '';"
        "s.dispatchEvent(new Event('input'));")
    first = driver.execute_script(
        "return document.querySelector('#dut-table tr.dut td:nth-child(8)').textContent")
    check(first.startswith("2026-12-21 07:00"), "the first start %r is not Berlin's" % first)
    shot = os.path.join(out, "report-dut-opened.png")
    driver.find_element(By.ID, "duts").screenshot(shot)
    print("screenshot: " + shot)


CHARTS_SETTLED = """
return [...document.querySelectorAll('canvas')].every(c => {
  const chart = Chart.getChart(c);
  return chart && Math.abs(chart.width - Math.floor(c.parentNode.getBoundingClientRect().width)) <= 1;
});"""


def settle_charts(driver, what):
    # A chart takes its box's new width on a later frame than the window's
    # resize (a resize observer): until then it may stick out of its box.
    try:
        WebDriverWait(driver, 60).until(lambda d: d.execute_script(CHARTS_SETTLED))
    except TimeoutException:
        fail("%s: the charts never took their boxes' widths" % what)


def check_layout_and_shoot(driver, out):
    for name, width in (("laptop", 1280), ("large", 2560)):
        driver.set_window_size(width, 900)
        settle_charts(driver, "at %d px wide" % width)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(width, min(height + 200, 16000))
        settle_charts(driver, "at %d px wide and the page's height" % width)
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
    g.add_argument("--line-week", type=int)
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
            check_table(driver, data)
            check_duts(driver, data)
            if args.line_week:
                check_week(driver, data, args.out)
            check_layout_and_shoot(driver, args.out)
        finally:
            driver.quit()
    print("report page checked: " + page)


if __name__ == "__main__":
    main()
