#!/usr/bin/env python3
"""Canonical forms of JSON documents, as Python's json module reads them.

The reference for our JSON reader and writers: a document we accept must
mean the same to Python, and so must every text we write from it.

Usage:
  json_reference.py [--big-int-as-real] FILE...
  json_reference.py --list LIST

LIST holds one document per line: "<mode><TAB><path>", where mode is "-"
or "big-int-as-real". Prints one line per document, in the given order: its
canonical form, or "invalid" when Python does not read it.

The canonical form is the value written as compact ASCII JSON: members in
document order (a repeated key keeps its first place and takes its last
value), integers told apart from reals ("1" against "1.0"), reals in their
shortest form. Input must be UTF-8 (no byte order mark, no encoded
surrogates).

big-int-as-real mirrors our reader's documented rule for integers outside
[-2**63, 2**64): they are read as real numbers, where Python keeps them
exact.
"""

import json
import sys

INT64_MIN = -2**63
UINT64_END = 2**64


def _int_or_real(token):
    value = int(token)
    return value if INT64_MIN <= value < UINT64_END else float(token)


def canonical(data, big_int_as_real):
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        return 'invalid'
    options = {'parse_int': _int_or_real} if big_int_as_real else {}
    try:
        value = json.loads(text, **options)
    except (ValueError, RecursionError):
        return 'invalid'
    return json.dumps(value, ensure_ascii=True, separators=(',', ':'))


def main(argv):
    documents = []  # (big_int_as_real, path)
    if len(argv) == 2 and argv[0] == '--list':
        with open(argv[1], encoding='utf-8') as listing:
            for line in listing:
                line = line.rstrip('\n')
                if line:
                    mode, path = line.split('\t', 1)
                    documents.append((mode == 'big-int-as-real', path))
    else:
        big_int_as_real = bool(argv) and argv[0] == '--big-int-as-real'
        paths = argv[1:] if big_int_as_real else argv
        if not paths:
            print(__doc__, file=sys.stderr)
            return 2
        documents = [(big_int_as_real, path) for path in paths]
    for big_int_as_real, path in documents:
        with open(path, 'rb') as document:
            print(canonical(document.read(), big_int_as_real))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
