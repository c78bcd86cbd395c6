#!/usr/bin/env python3
"""page_draw.py PAGE: milliseconds until headless Chromium has drawn every
chart of a report page (from the start of its navigation), best of three."""
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def main():
    page = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="page-draw-") as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-first-run", "--user-data-dir=" + profile, "--window-size=1600,1000"):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"),
                                  options=options)
        try:
            best = None
            for _ in range(3):
                driver.get("file://" + page)
                WebDriverWait(driver, 120).until(
                    lambda d: d.execute_script("return window.merrowReport && window.merrowReport.drawnAt"))
                ms = driver.execute_script("return window.merrowReport.drawnAt")
                charts = driver.execute_script("return window.merrowReport.charts.length")
                best = ms if best is None else min(best, ms)
            print("%.0f ms %d charts" % (best, charts))
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
