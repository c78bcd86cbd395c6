#!/usr/bin/python3
"""check_copyright.py FILE LICENCE...: FILE is a machine-readable copyright
file (Debian's copyright format 1.0, read with python3-debian) whose Files
paragraphs name exactly the LICENCEs given, each with its text, inline or in a
License paragraph of its own."""
import sys

from debian import copyright as dep5

path, want = sys.argv[1], set(sys.argv[2:])
try:
    with open(path, encoding="utf-8") as f:
        doc = dep5.Copyright(f, strict=True)
except (dep5.Error, ValueError) as e:
    print(f"{path}: not a machine-readable copyright file: {e}")
    sys.exit(1)

fail = False
texts = {p.license.synopsis: p.license.text for p in doc.all_license_paragraphs()}
used = set()
for p in doc.all_files_paragraphs():
    if not p.copyright or not p.copyright.strip():
        print(f"{path}: Files {' '.join(p.files)} has no copyright notice")
        fail = True
    name = p.license.synopsis
    used.add(name)
    if not p.license.text.strip() and not texts.get(name, "").strip():
        print(f"{path}: licence {name} (Files {' '.join(p.files)}) has no text")
        fail = True
if used != want:
    print(f"{path}: licences {sorted(used)}, expected {sorted(want)}")
    fail = True
if not fail:
    print(f"{path}: {', '.join(sorted(used))}, each with its text")
sys.exit(1 if fail else 0)
