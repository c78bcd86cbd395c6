#!/usr/bin/env python3
"""check_presets.py PRESETS: no build or test preset fixes a job count, so
builds and test runs follow the machine (CMAKE_BUILD_PARALLEL_LEVEL,
CTEST_PARALLEL_LEVEL; scripts/setup.sh sets both to the number of cores)."""
import json
import sys

presets = json.load(open(sys.argv[1]))
fixed = [
    f"{kind} preset {p['name']}: jobs {p.get('jobs', p.get('execution', {}).get('jobs'))}"
    for kind in ("buildPresets", "testPresets")
    for p in presets.get(kind, [])
    if "jobs" in p or "jobs" in p.get("execution", {})
]
for line in fixed:
    print("fixed job count in", line)
if not fixed:
    print("no preset fixes a job count")
sys.exit(1 if fixed else 0)
