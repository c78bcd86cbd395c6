#!/usr/bin/env python3
"""Checks the records the emulated boards made (tests/emu/run.sh).

  check_records.py station --out DIR [--build-id HEX]
      the station case: DIR/records.jsonl (the station's --json lines) and
      DIR/history-BOARD.jsonl (each board's history from the database)
  check_records.py line --out DIR --build-id HEX
      the line over SSH (tests/emu/line.sh): DIR/rounds/N.jsonl (the
      station's --json lines of round N) against each round's expected
      attempts, and DIR/history-BOARD.jsonl (the database) against them all
  check_records.py service --record FILE --mac FILE --build-id HEX
      the service case: the host's --record file, the board's wlan0 address
      as the kernel gave it, the installed library's GNU build ID

Prints one line per fault and exits 1 when there is any.
"""
import argparse
import hashlib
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

# The line boots four boards at once and scans the crowded air's 26 right after:
# on a loaded machine a scan may miss one, so there the table is held to its
# bound alone (the station case holds it to exactly 20).
LINE_BOARDS = {
    "emu-crowded": {"outcome": "PASS", "cause": None, "most_access_points": 20,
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


def check_station_board(board, record, want, build_id, station_id="emu-1"):
    where = f"{board} ({record.get('run_id')})"
    if record.get("station") != station_id:
        fault(f"{where}: station {record.get('station')}, expected {station_id}")
    if (record.get("board") or {}).get("id") != board:
        fault(f"{where}: board id {(record.get('board') or {}).get('id')}")
    if (record.get("outcome"), record.get("cause")) != (want["outcome"], want["cause"]):
        fault(f"{where}: {record.get('outcome')} cause {record.get('cause')}, expected "
              f"{want['outcome']} cause {want['cause']} (log: {record.get('log')})")
    check_plugin(where, record, build_id)
    aps = (record.get("measurements") or {}).get("access_points") or []
    if "access_points" in want and len(aps) != want["access_points"]:
        fault(f"{where}: {len(aps)} access points in the record, expected {want['access_points']}")
    if "most_access_points" in want and not 0 < len(aps) <= want["most_access_points"]:
        fault(f"{where}: {len(aps)} access points in the record, expected 1 to "
              f"{want['most_access_points']}")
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


# The line's rounds (tests/emu/line.sh): per board, its attempts in order as
# (outcome, cause); a set of causes where the attempt's end depends on when
# the station tried again.
LOST_THEN = {"board-unreachable", "connection-lost"}
LINE_ROUNDS = {
    1: {"emu-today": [("PASS", None)],
        "emu-2ghz-only": [("FAIL", "no-5ghz-ap")],
        "emu-crowded": [("PASS", None)]},
    # Paused mid-test, resumed once the first attempt had been given up:
    # attempts tried while it was still paused find no board; the last passes.
    2: {"emu-today": [("PASS", None)],
        "emu-2ghz-only": [("ERROR", "host-key-changed")] * 3,
        "emu-bare": [("ERROR", "command-not-found")] * 3,
        "emu-crowded": "paused"},
    3: {"emu-today": [("PASS", None)],
        "emu-2ghz-only": [("FAIL", "no-5ghz-ap")],
        "emu-crowded": [("ERROR", "connection-lost"), ("ERROR", "board-unreachable"),
                        ("ERROR", "board-unreachable")]},
}


# The station's status of each round: a FAIL is 1, an ERROR left over is 3.
LINE_STATUS = {1: 1, 2: 3, 3: 3}


def attempt_of(record):
    return (record.get("dut") or {}).get("attempt")


def attempts_hold(got, want):
    if want == "paused":
        return (len(got) >= 2 and got[0] == ("ERROR", "connection-lost")
                and got[-1] == ("PASS", None)
                and all(o == "ERROR" and c in LOST_THEN for o, c in got[1:-1]))
    return got == want


def line(args):
    with open(f"{args.out}/limits.toml", "rb") as f:
        limits_sha256 = hashlib.sha256(f.read()).hexdigest()
    printed = {}
    for n, boards in LINE_ROUNDS.items():
        records = read_lines(f"{args.out}/rounds/{n}.jsonl")
        by_board = {}
        for r in records:
            by_board.setdefault((r.get("board") or {}).get("id"), []).append(r)
            key = (r.get("run_id"), attempt_of(r))
            if key in printed:
                fault(f"round {n}: run {key[0]} attempt {key[1]} printed twice")
            printed[key] = r
        try:
            with open(f"{args.out}/rounds/{n}.status", encoding="utf-8") as f:
                status = int(f.read())
        except (OSError, ValueError) as e:
            status = str(e)
        if status != LINE_STATUS[n]:
            fault(f"round {n}: the station's status {status}, expected {LINE_STATUS[n]}")
        if set(by_board) != set(boards):
            fault(f"round {n}: records of {sorted(map(str, by_board))}, expected {sorted(boards)}")
        for board, want in boards.items():
            mine = sorted(by_board.get(board, []), key=lambda r: attempt_of(r) or 0)
            if [attempt_of(r) for r in mine] != list(range(1, len(mine) + 1)):
                fault(f"round {n}: {board}: attempts {[attempt_of(r) for r in mine]}")
            got = [(r.get("outcome"), r.get("cause")) for r in mine]
            if not attempts_hold(got, want):
                logs = [(r.get("log") or "")[-300:] for r in mine]
                fault(f"round {n}: {board}: attempts {got}, expected {want} (logs: {logs})")
            for r in mine:
                if r.get("outcome") in ("PASS", "FAIL"):
                    check_station_board(board, r, LINE_BOARDS.get(board, STATION_BOARDS[board]),
                                        args.build_id, "emu-line")
                    # The board judged it on the station's limits, handed on its input.
                    if (r.get("plan") or {}).get("limits_sha256") != limits_sha256:
                        fault(f"round {n}: {board}: limits {(r.get('plan') or {}).get('limits_sha256')}"
                              f", the station's are {limits_sha256}")
    stored = {}
    boards = {b for rounds in LINE_ROUNDS.values() for b in rounds}
    for board in sorted(boards):
        for r in read_lines(f"{args.out}/history-{board}.jsonl"):
            key = (r.get("run_id"), attempt_of(r))
            if key in stored:
                fault(f"{board}: run {key[0]} attempt {key[1]} stored twice")
            stored[key] = r
    for key in sorted(set(printed) - set(stored), key=str):
        fault(f"run {key[0]} attempt {key[1]}: printed by the station, not in the database")
    for key in sorted(set(stored) - set(printed), key=str):
        fault(f"run {key[0]} attempt {key[1]}: in the database, never printed by the station")
    for key in set(printed) & set(stored):
        if printed[key] != stored[key]:
            fault(f"run {key[0]} attempt {key[1]}: the stored record differs from the one printed")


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
    ln = sub.add_parser("line")
    ln.add_argument("--out", required=True)
    ln.add_argument("--build-id", required=True)
    v = sub.add_parser("service")
    v.add_argument("--record", required=True)
    v.add_argument("--mac", required=True)
    v.add_argument("--build-id", required=True)
    args = parser.parse_args()
    {"station": station, "line": line, "service": service}[args.case](args)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
