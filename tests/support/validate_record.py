#!/usr/bin/env python3
"""Validates test records against the record's JSON Schema.

    validate_record.py [--schema FILE] FILE...

Each FILE holds one record as a whole JSON document, or JSON objects one per
line; of those, every line whose "schema" is "merrow-record/1" is validated
(other lines, such as a host's step lines, are passed over, but at least one
record must be found). Exits 0 when every record is valid, else 1 with the
file, the line and the reason on standard error.
"""
import argparse
import json
import os
import sys

import jsonschema

SCHEMA_NAME = "merrow-record/1"
DEFAULT_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc",
                              "merrow-record.schema.json")


def records_in(path):
    """(line, object) of each record in the file; line 0 for a whole document."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        whole = json.loads(text)
    except json.JSONDecodeError:
        whole = None
    if isinstance(whole, dict):
        return [(0, whole)]
    found = []
    for number, line in enumerate(text.splitlines(), start=1):
        if not line.strip():
            continue
        try:
            obj = json.loads(line)
        except json.JSONDecodeError as e:
            raise ValueError(f"line {number}: not JSON: {e}") from None
        if isinstance(obj, dict) and obj.get("schema") == SCHEMA_NAME:
            found.append((number, obj))
    return found


def main():
    parser = argparse.ArgumentParser(description="Validates merrow test records.")
    parser.add_argument("--schema", default=DEFAULT_SCHEMA)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    failed = False
    for path in args.files:
        try:
            records = records_in(path)
        except (OSError, ValueError) as e:
            print(f"{path}: {e}", file=sys.stderr)
            failed = True
            continue
        if not records:
            print(f"{path}: no record ({SCHEMA_NAME}) in it", file=sys.stderr)
            failed = True
        for line, record in records:
            for error in sorted(validator.iter_errors(record), key=lambda e: list(e.path)):
                where = "/".join(str(p) for p in error.absolute_path) or "(the record)"
                print(f"{path}:{line}: {where}: {error.message}", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
