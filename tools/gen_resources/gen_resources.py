"""Turns the string tables of idl/strings/ into the JSON form of the
resources file, which flatc then compiles against resources.fbs.

    gen_resources.py --out resources.json TABLE.json...

A table: {"package": 127, "type": 1, "strings": [{"name": ..., "zh": ...,
"en": ...}]}. An entry's id is its index in the alphabetical order of the
names of its table; the "zh" text is the default (no locale), the "en" text
is under the locale "en". Tables of one package and type are merged; a name
twice, a missing text or a text that is no string is refused with the file
and the name, never with a traceback.
"""

import argparse
import json
import sys


class TableError(Exception):
    pass


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except json.JSONDecodeError as e:
        raise TableError(f"{path}:{e.lineno}:{e.colno}: JSON syntax error: {e.msg}")
    except OSError as e:
        raise TableError(f"{path}: {e.strerror}")
    if not isinstance(data, dict):
        raise TableError(f"{path}: the table must be a JSON object")
    for key in data:
        if key not in {"package", "type", "strings", "comment"}:
            raise TableError(f'{path}: unknown key "{key}"')
    for key in ("package", "type"):
        value = data.get(key)
        if not isinstance(value, int) or isinstance(value, bool) or not 0 < value < 256:
            raise TableError(f"{path}: {key} must be an integer from 1 to 255")
    strings = data.get("strings")
    if not isinstance(strings, list):
        raise TableError(f"{path}: strings must be a list")
    return data


def build(paths):
    groups = {}
    for path in paths:
        data = load(path)
        key = (data["package"], data["type"])
        names = groups.setdefault(key, {})
        for index, entry in enumerate(data["strings"]):
            if not isinstance(entry, dict):
                raise TableError(f"{path}: string {index} must be a JSON object")
            name = entry.get("name")
            if not isinstance(name, str) or not name:
                raise TableError(f"{path}: string {index} has no name")
            for k in entry:
                if k not in {"name", "zh", "en", "comment"}:
                    raise TableError(f'{path}: {name}: unknown key "{k}"')
            for lang in ("zh", "en"):
                if not isinstance(entry.get(lang), str):
                    raise TableError(f"{path}: {name}: the {lang} text must be a string")
            if name in names:
                raise TableError(f"{path}: {name} declared twice")
            names[name] = entry
    packages = {}
    for (package, type_id), names in sorted(groups.items()):
        entries = []
        for index, name in enumerate(sorted(names)):
            entry = names[name]
            entries.append({
                "entry_id": {"id": index},
                "name": name,
                "config_values": [
                    {"config": {}, "value": {"item": {"str": {"value": entry["zh"]}}}},
                    {"config": {"locale": "en"},
                     "value": {"item": {"str": {"value": entry["en"]}}}},
                ]})
        packages.setdefault(package, []).append({"type_id": {"id": type_id}, "entries": entries})
    return {"packages": [{"package_id": {"id": p}, "types": types}
                         for p, types in sorted(packages.items())]}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("tables", nargs="+")
    args = parser.parse_args(argv)
    try:
        table = build(args.tables)
    except TableError as e:
        print(f"gen_resources: {e}", file=sys.stderr)
        return 1
    text = json.dumps(table, ensure_ascii=False, indent=1) + "\n"
    try:
        with open(args.out, "r", encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
