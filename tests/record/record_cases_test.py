#!/usr/bin/python3
"""Debian's python3-jsonschema against the record's schema on the shared table
of records (record_cases.json): every good record valid, every bent one
refused, as the station's own reader (record_cases_test.cpp) does.

    record_cases_test.py SCHEMA CASES
"""
import copy
import json
import sys

import jsonschema


def tokens(pointer):
    return [t.replace("~1", "/").replace("~0", "~") for t in pointer.split("/")[1:]]


def applied(base, case):
    if "record" in case:
        return case["record"]
    record = copy.deepcopy(base)
    for pointer, value in case["set"]:
        *parents, last = tokens(pointer)
        node = record
        for t in parents:
            node = node[int(t)] if isinstance(node, list) else node[t]
        if isinstance(node, list):
            node[int(last)] = value
        elif value == "$remove":
            del node[last]
        else:
            node[last] = value
    return record


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        table = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    validator = cls(schema)
    wrong = 0
    for case in table["cases"]:
        errors = list(validator.iter_errors(applied(table["base"], case)))
        expected = case["valid"] or not case["schema"]
        if expected and errors:
            print(f"refused, should be valid: {case['name']}: {errors[0].message}")
            wrong += 1
        elif not expected and not errors:
            print(f"valid, should be refused: {case['name']}")
            wrong += 1
    print(f"{len(table['cases'])} cases, {wrong} wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
