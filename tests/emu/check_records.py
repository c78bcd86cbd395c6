#!/usr/bin/env python3
"""Checks the records the emulated boards made (tests/emu/run.sh).

  check_records.py station --out DIR [--build-id HEX]
      the station case: DIR/records.jsonl (the station's --json lines) and
      DIR/history-BOARD.jsonl (each board's history from the database)
  check_records.py service --record FILE --mac FILE --build-id HEX
      the service case: the host's --record file, the board's wlan0 address
      as the kernel gave it, the installed library's GNU build ID

Prints one line per fault and exits 1 when there is any.
"""
import argparse
import json
import sys

RECORD_SCHEMA = "merrow-record/1"

# The air of each board (bench/emu/air) and what its run must come to.
STATION_BOARDS = {
    "emu-crowded": {"outcome": "PASS", "cause": None, "access_points": 20,
                    "bands": {"2.4", "5"}},
    "emu-2ghz-only": {"outcome": "FAIL", "cause": "no-5ghz-ap",
                      "bssids": {"02:00:00:00:24:01", "02:00:00:00:24:11"},
                      "bands": {"2.4"}},
    "emu-today": {"outcome": "PASS", "cause": None,
                  "bssids": {"02:00:00:00:24:01", "02:00:00:00:50:01"},
                  "bands": {"2.4", "5"}},
}

faults = []


def fault(text):
    faults.append(text)
    print("check_records: " + text)


def read_lines(path):
    records = []
    try:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if not line.strip():
                    continue
                try:
                    records.append(json.loads(line))
                except json.JSONDecodeError as e:
                    fault(f"{path}:{n}: not JSON: {e}")
    except OSError as e:
        fault(f"cannot read {path}: {e}")
    return [r for r in records if isinstance(r, dict) and r.get("schema") == RECORD_SCHEMA]


def check_plugin(where, record, build_id):
    plugin = record.get("plugin") or {}
    if not plugin.get("loaded") or not plugin.get("registered"):
        fault(f"{where}: plug-in not loaded and registered: {plugin}")
    if build_id is not None and plugin.get("build_id") != build_id:
        fault(f"{where}: plug-in build ID {plugin.get('build_id')}, "
              f"the installed library's is {build_id}")


def check_station_board(board, record, want, build_id):
    where = f"{board} ({record.get('run_id')})"
    if record.get("station") != "emu-1":
        fault(f"{where}: station {record.get('station')}, expected emu-1")
    if (record.get("board") or {}).get("id") != board:
        fault(f"{where}: board id {(record.get('board') or {}).get('id')}")
    if (record.get("outcome"), record.get("cause")) != (want["outcome"], want["cause"]):
        fault(f"{where}: {record.get('outcome')} cause {record.get('cause')}, expected "
              f"{want['outcome']} cause {want['cause']} (log: {record.get('log')})")
    check_plugin(where, record, build_id)
    aps = (record.get("measurements") or {}).get("access_points") or []
    if "access_points" in want and len(aps) != want["access_points"]:
        fault(f"{where}: {len(aps)} access points in the record, expected {want['access_points']}")
    if "bssids" in want and {ap.get("bssid") for ap in aps} != want["bssids"]:
        fault(f"{where}: access points {sorted(ap.get('bssid') for ap in aps)}, expected "
              f"{sorted(want['bssids'])}")
    bands = {ap.get("band") for ap in aps}
    if bands != want["bands"]:
        fault(f"{where}: bands {sorted(map(str, bands))} seen, expected {sorted(want['bands'])}")
    counts = (record.get("measurements") or {}).get("count_per_band") or {}
    for band in ("2.4", "5"):
        seen = sum(1 for ap in aps if ap.get("band") == band)
        if counts.get(band) != seen:
            fault(f"{where}: count_per_band[{band}] {counts.get(band)}, {seen} in the table")


def station(args):
    printed = read_lines(f"{args.out}/records.jsonl")
    by_board = {}
    for r in printed:
        by_board.setdefault((r.get("board") or {}).get("id"), []).append(r)
    if set(by_board) != set(STATION_BOARDS):
        fault(f"the station printed records of {sorted(map(str, by_board))}, "
              f"expected {sorted(STATION_BOARDS)}")
    for board, want in STATION_BOARDS.items():
        mine = by_board.get(board, [])
        if len(mine) != 1:
            fault(f"{board}: {len(mine)} records printed, expected 1 (no retries)")
            continue
        check_station_board(board, mine[0], want, args.build_id)
        stored = read_lines(f"{args.out}/history-{board}.jsonl")
        if [r.get("run_id") for r in stored] != [mine[0].get("run_id")]:
            fault(f"{board}: the database holds runs {[r.get('run_id') for r in stored]}, "
                  f"the station printed {mine[0].get('run_id')}")
        elif stored[0] != mine[0]:
            fault(f"{board}: the stored record differs from the one printed")


def service(args):
    records = read_lines(args.record)
    if len(records) != 1:
        fault(f"{args.record}: {len(records)} records, expected 1")
        return
    record = records[0]
    with open(args.mac, encoding="utf-8") as f:
        mac = f.read().strip()
    if not mac:
        fault(f"{args.mac}: no wlan0 address")
    board = record.get("board") or {}
    if board.get("mac") != mac:
        fault(f"board.mac {board.get('mac')}, the board's wlan0 is {mac}")
    if board.get("id") != mac:
        fault(f"board.id {board.get('id')}: without --board-id it is the wlan0 address {mac}")
    plugin = record.get("plugin") or {}
    if plugin.get("path") != "/usr/lib/quillon/libmerrow.so":
        fault(f"plug-in path {plugin.get('path')}")
    check_plugin("service record", record, args.build_id)
    if record.get("outcome") != "PASS":
        fault(f"service run {record.get('outcome')} cause {record.get('cause')}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="case", required=True)
    s = sub.add_parser("station")
    s.add_argument("--out", required=True)
    s.add_argument("--build-id")
    v = sub.add_parser("service")
    v.add_argument("--record", required=True)
    v.add_argument("--mac", required=True)
    v.add_argument("--build-id", required=True)
    args = parser.parse_args()
    if args.case == "station":
        station(args)
    else:
        service(args)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
