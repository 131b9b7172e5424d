#!/usr/bin/env python3
"""Turns the model grants of the shell's windows into C++, after checking
them against the built-in pages.

Usage: gen_model_grants.py --grants FILE --model-ids FILE --pages DIR
                           [--out FILE]

Input:
  --grants     idl/permissions/model_grants.json (see idl/permissions/README.md)
  --model-ids  the pages' generated constants (model-ids.js): the names the
               pages and the table use, with their type ids and method numbers
  --pages      the built-in content package (shell/content_package)

Output (--out): a header of the grants, tavelin::model_grants.

Before anything is written the table is held against the pages: for every
window the pages it shows (its row's pages and every page they link to) and
the scripts they load, imports followed; every view model, type model and
business model those scripts name, with the methods and events they name,
must be granted to the window, and every grant must be used by one of its
pages. A business model more than one window uses is granted by its methods.
Without --out only the check runs.
"""

import argparse
import json
import os
import re
import sys


class GrantError(Exception):
    pass


def fail(msg):
    raise GrantError(msg)


KINDS = ("sync", "async", "event")

# ---------------------------------------------------------------------------
# The generated constants


def read_model_ids(path):
    """Export name -> {"kind": "view"|"type"|"biz", ...} from model-ids.js."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = {}
    for m in re.finditer(r'^export const (\w+ViewModel) = Object\.freeze\(\{\n'
                         r'\s*"type": (\d+),', text, re.M):
        out[m.group(1)] = {"kind": "view", "type": int(m.group(2))}
    for m in re.finditer(r'^export const (\w+TypeModel) = Object\.freeze\(\{\n'
                         r'\s*"name": "(\w+)",', text, re.M):
        out[m.group(1)] = {"kind": "type", "name": m.group(2)}
    for m in re.finditer(r'^export const (\w+BizModel) = strictIds\("(\w+)", \{\n'
                         r'(.*?)^\}\);', text, re.M | re.S):
        methods = {}
        for kind in KINDS:
            block = re.search(r'"%s": strictIds\("[^"]*", \{(.*?)\}\)' % kind,
                              m.group(3), re.S)
            methods[kind] = {n: int(v) for n, v in
                             re.findall(r'"(\w+)": (\d+)', block.group(1))} if block else {}
        out[m.group(1)] = {"kind": "biz", "name": m.group(2), "methods": methods}
    if not any(v["kind"] == "view" for v in out.values()) or \
            not any(v["kind"] == "biz" for v in out.values()):
        fail("%s: no view models or business models found" % path)
    return out


# ---------------------------------------------------------------------------
# The pages


def strip_comments(text):
    """The script without its comments; strings, template texts and regular
    expressions are kept as they are."""
    out = []
    i, n = 0, len(text)
    prev = ""  # the last significant character, to tell a regex from a division
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        if c in "\"'`" or (c == "/" and prev in "(,=:[!&|?{};" ):
            quote = c
            j = i + 1
            in_class = False
            while j < n:
                d = text[j]
                if d == "\\":
                    j += 2
                    continue
                if quote == "/" and d == "[":
                    in_class = True
                elif quote == "/" and d == "]":
                    in_class = False
                elif d == quote and not in_class:
                    break
                elif d == "\n" and quote in "\"'/":
                    break
                j += 1
            out.append(text[i:j + 1])
            prev = quote
            i = j + 1
            continue
        out.append(c)
        if not c.isspace():
            prev = c
        i += 1
    return "".join(out)


def page_links(text):
    """The package's pages a page or script names (links and navigations)."""
    found = set()
    for m in re.finditer(r'["\'`]([\w./-]+\.html)(?:[?#][^"\'`]*)?["\'`]', text):
        found.add(m.group(1))
    return found


class Package:
    def __init__(self, root, ids):
        self.root = root
        self.ids = ids
        self.scripts = {}

    def pages(self):
        found = []
        for folder, _, files in os.walk(self.root):
            for name in files:
                if name.endswith(".html"):
                    found.append(os.path.relpath(os.path.join(folder, name), self.root))
        return sorted(p.replace(os.sep, "/") for p in found)

    def read(self, rel):
        path = os.path.join(self.root, rel)
        if not os.path.isfile(path):
            fail("%s names %s, which the package does not hold" % ("a page", rel))
        with open(path, encoding="utf-8") as f:
            return f.read()

    def page(self, rel):
        """(scripts loaded, pages linked) of one page."""
        text = self.read(rel)
        base = os.path.dirname(rel)
        scripts = []
        for m in re.finditer(r'<script\b[^>]*\bsrc="([^"]+)"', text):
            src = os.path.normpath(os.path.join(base, m.group(1))).replace(os.sep, "/")
            if not src.startswith("vendor/"):
                scripts.append(src)
        links = {os.path.normpath(os.path.join(base, l)).replace(os.sep, "/")
                 for l in page_links(text)}
        inline = "\n".join(re.findall(r'<script\b[^>]*>(.*?)</script>', text, re.S))
        return scripts, links, strip_comments(inline)

    def script(self, rel):
        """(uses, imports, pages linked) of one script, remembered."""
        if rel not in self.scripts:
            text = strip_comments(self.read(rel))
            base = os.path.dirname(rel)
            imports = set()
            for m in re.finditer(r'(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)'
                                 r'["\']([^"\']+\.js)["\']', text, re.M):
                imports.add(os.path.normpath(os.path.join(base, m.group(1))).replace(os.sep, "/"))
            imports.discard("model-ids.js")
            self.scripts[rel] = (uses_of(text, self.ids, rel), imports, page_links(text))
        return self.scripts[rel]


def uses_of(text, ids, where):
    """What a script names: {"view": {export}, "type": {name},
    "biz": {name: {kind: {method} | None}}} (None: every one of the kind)."""
    aliases = {}
    for m in re.finditer(r'\b(\w+)\s+as\s+(\w+)', text):
        if m.group(1) in ids:
            aliases[m.group(2)] = m.group(1)
    for m in re.finditer(r'\b(?:const|let|var)\s+(\w+)\s*=\s*(?:[\w$]+\.)*(\w+)\s*;',
                         text):
        if m.group(2) in ids:
            aliases[m.group(1)] = m.group(2)
    uses = {"view": set(), "type": set(), "biz": {}}

    def note(export):
        entry = ids[export]
        if entry["kind"] == "view":
            uses["view"].add(export)
        elif entry["kind"] == "type":
            uses["type"].add(entry["name"])
        else:
            uses["biz"].setdefault(entry["name"], {})

    for m in re.finditer(r'\b(\w+(?:ViewModel|TypeModel|BizModel))\b', text):
        if m.group(1) in ids:
            note(m.group(1))
    for alias, export in aliases.items():
        if re.search(r'\b%s\b' % re.escape(alias), text):
            note(export)
    for m in re.finditer(r'\b(\w+)\s*\.\s*(sync|async|event)\s*(?:\.\s*(\w+)|(\[))',
                         text):
        export = aliases.get(m.group(1), m.group(1))
        entry = ids.get(export)
        if not entry or entry["kind"] != "biz":
            continue
        kinds = uses["biz"].setdefault(entry["name"], {})
        kind = m.group(2)
        if m.group(4):
            kinds[kind] = None
            continue
        if m.group(3) not in entry["methods"][kind]:
            fail("%s: %s has no %s %s" % (where, entry["name"], kind, m.group(3)))
        if kinds.get(kind, set()) is not None:
            kinds.setdefault(kind, set()).add(m.group(3))
    return uses


def merge(into, uses):
    into["view"] |= uses["view"]
    into["type"] |= uses["type"]
    for model, kinds in uses["biz"].items():
        mine = into["biz"].setdefault(model, {})
        for kind, names in kinds.items():
            if names is None or mine.get(kind, set()) is None:
                mine[kind] = None
            else:
                mine.setdefault(kind, set()).update(names)


def window_uses(package, entry_pages):
    """(the pages a window shows, what their scripts use, page -> scripts)."""
    uses = {"view": set(), "type": set(), "biz": {}}
    shown, todo = set(), list(entry_pages)
    while todo:
        page = todo.pop()
        if page in shown:
            continue
        shown.add(page)
        scripts, links, inline = package.page(page)
        merge(uses, uses_of(inline, package.ids, page))
        todo.extend(links)
        seen, queue = set(), list(scripts)
        while queue:
            script = queue.pop()
            if script in seen:
                continue
            seen.add(script)
            script_uses, imports, script_links = package.script(script)
            merge(uses, script_uses)
            queue.extend(imports)
            todo.extend(os.path.normpath(os.path.join(os.path.dirname(page), l))
                        .replace(os.sep, "/") for l in script_links)
    return shown, uses


# ---------------------------------------------------------------------------
# The table


_WINDOW = re.compile(r'^[a-z0-9]+(-[a-z0-9]+)*(-\*)?$')


def read_table(path, ids):
    with open(path, encoding="utf-8") as f:
        table = json.load(f)
    if set(table) - {"comment", "rows"}:
        fail("%s: unknown keys %s" % (path, sorted(set(table) - {"comment", "rows"})))
    by_name = {v["name"]: (k, v) for k, v in ids.items() if v["kind"] != "view"}
    rows, windows = [], set()
    for row in table["rows"]:
        unknown = set(row) - {"windows", "pages", "view_models", "type_models",
                              "biz_models"}
        if unknown:
            fail("row %s: unknown keys %s" % (row.get("windows"), sorted(unknown)))
        for window in row["windows"]:
            if not _WINDOW.match(window):
                fail("window %r: a label, or a label's start and -*" % window)
            if window in windows:
                fail("window %s has two rows" % window)
            windows.add(window)
        where = "row " + ",".join(row["windows"])
        for vm in row.get("view_models", []):
            if ids.get(vm, {}).get("kind") != "view":
                fail("%s: %s is no view model" % (where, vm))
        for tm in row.get("type_models", []):
            if tm not in by_name or by_name[tm][1]["kind"] != "type":
                fail("%s: %s is no type model open to pages" % (where, tm))
        biz = {}
        for model, grant in row.get("biz_models", {}).items():
            if model not in by_name or by_name[model][1]["kind"] != "biz":
                fail("%s: %s is no business model" % (where, model))
            methods = by_name[model][1]["methods"]
            if grant == "all":
                biz[model] = None
                continue
            if not isinstance(grant, dict) or set(grant) - set(KINDS):
                fail("%s: %s: \"all\" or {sync, async, event: [names]}" % (where, model))
            biz[model] = {}
            for kind, names in grant.items():
                for name in names:
                    if name not in methods[kind]:
                        fail("%s: %s has no %s %s" % (where, model, kind, name))
                biz[model][kind] = set(names)
        rows.append({"windows": row["windows"], "pages": row["pages"],
                     "view": set(row.get("view_models", [])),
                     "type": set(row.get("type_models", [])), "biz": biz})
    return rows


def check(rows, package):
    problems = []
    owner = {}
    for row in rows:
        where = "window " + ",".join(row["windows"])
        shown, uses = window_uses(package, row["pages"])
        for page in sorted(shown):
            owner.setdefault(page, []).append(where)
        listed = set(row["pages"])
        for page in sorted(shown - listed):
            problems.append("%s: shows %s (linked from its pages), which its "
                            "row does not list" % (where, page))
        for vm in sorted(uses["view"] - row["view"]):
            problems.append("%s: a page creates %s, not granted" % (where, vm))
        for vm in sorted(row["view"] - uses["view"]):
            problems.append("%s: %s is granted and no page uses it" % (where, vm))
        for tm in sorted(uses["type"] - row["type"]):
            problems.append("%s: a page calls %s, not granted" % (where, tm))
        for tm in sorted(row["type"] - uses["type"]):
            problems.append("%s: %s is granted and no page uses it" % (where, tm))
        for model in sorted(set(uses["biz"]) | set(row["biz"])):
            used = uses["biz"].get(model)
            if model not in row["biz"]:
                problems.append("%s: a page calls %s, not granted" % (where, model))
                continue
            if used is None:
                problems.append("%s: %s is granted and no page uses it" % (where, model))
                continue
            granted = row["biz"][model]
            if granted is None:
                continue
            for kind in KINDS:
                names = used.get(kind, set())
                if names is None:
                    problems.append("%s: a page picks a %s of %s by a computed "
                                    "name; grant %s whole or name it" %
                                    (where, kind, model, model))
                    continue
                for name in sorted(names - granted.get(kind, set())):
                    problems.append("%s: a page calls %s %s %s, not granted" %
                                    (where, model, kind, name))
                for name in sorted(granted.get(kind, set()) - names):
                    problems.append("%s: %s %s %s is granted and no page uses it" %
                                    (where, model, kind, name))
    users = {}
    for row in rows:
        for model, grant in row["biz"].items():
            users.setdefault(model, []).append((row, grant))
    for model, held in sorted(users.items()):
        if len(held) > 1 and any(grant is None for _, grant in held):
            problems.append("%s is used by more than one window: every row "
                            "grants it by its methods" % model)
    for page in package.pages():
        if page not in owner:
            problems.append("%s: no window shows it; give it a row's pages" % page)
    if problems:
        fail("the model grants do not match the pages:\n  " + "\n  ".join(problems))


# ---------------------------------------------------------------------------
# The header


def cc(text):
    return json.dumps(text)


def emit(rows, ids):
    by_name = {v["name"]: v for v in ids.values() if v["kind"] == "biz"}
    windows, views, models, methods = [], [], [], []
    for index, row in enumerate(rows):
        for window in row["windows"]:
            prefix = window.endswith("*")
            windows.append("    {%s, %s, %d}," % (cc(window.rstrip("*")),
                                                  "true" if prefix else "false", index))
        for vm in sorted(row["view"], key=lambda v: ids[v]["type"]):
            views.append("    {%d, %d, %s}," % (index, ids[vm]["type"], cc(vm)))
        for tm in sorted(row["type"]):
            models.append("    {%d, %s}," % (index, cc(tm)))
        for model, grant in sorted(row["biz"].items()):
            if grant is None:
                models.append("    {%d, %s}," % (index, cc(model)))
                continue
            for kind in KINDS:
                for name in sorted(grant.get(kind, ()),
                                   key=lambda n: by_name[model]["methods"][kind][n]):
                    methods.append("    {%d, %s, MethodKind::k%s, %d}," % (
                        index, cc(model), kind.capitalize(),
                        by_name[model]["methods"][kind][name]))
    # Everything a page could name, granted or not: the refusals are
    # tested against it.
    every_type = sorted({v["type"] for v in ids.values() if v["kind"] == "view"})
    every_model = sorted(v["name"] for v in ids.values() if v["kind"] != "view")
    every_method = []
    for model in sorted(by_name):
        for kind in KINDS:
            for number in sorted(set(by_name[model]["methods"][kind].values())):
                every_method.append("    {-1, %s, MethodKind::k%s, %d}," % (
                    cc(model), kind.capitalize(), number))
    return """// Generated by tools/gen_permissions/gen_model_grants.py from
// idl/permissions/model_grants.json. Do not edit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavelin::model_grants {

// How a page reaches a business model's number: biz_model_call (sync),
// biz_model_async_call (async), biz_model_subscribe/unsubscribe (event).
enum class MethodKind { kSync, kAsync, kEvent };

// A window label, or (prefix) the start of the labels, and its row.
struct Window {
  std::string_view label;
  bool prefix;
  int row;
};
struct ViewModel {
  int row;
  int32_t type;
  std::string_view name;
};
// A model every method and event of which the row's pages may reach.
struct Model {
  int row;
  std::string_view name;
};
struct Method {
  int row;
  std::string_view model;
  MethodKind kind;
  int32_t number;
};

inline constexpr int kRowCount = %d;
inline constexpr std::array<Window, %d> kWindows = {{
%s
}};
inline constexpr std::array<ViewModel, %d> kViewModels = {{
%s
}};
inline constexpr std::array<Model, %d> kModels = {{
%s
}};
inline constexpr std::array<Method, %d> kMethods = {{
%s
}};

// Every view-model type, type model and business model of the pages'
// constants, and every method and event of those business models (row -1).
inline constexpr std::array<int32_t, %d> kEveryViewModelType = {
%s
};
inline constexpr std::array<std::string_view, %d> kEveryModel = {
%s
};
inline constexpr std::array<Method, %d> kEveryMethod = {{
%s
}};

}  // namespace tavelin::model_grants
""" % (len(rows), len(windows), "\n".join(windows), len(views),
       "\n".join(views), len(models), "\n".join(models), len(methods),
       "\n".join(methods), len(every_type),
       "\n".join("    %d," % t for t in every_type), len(every_model),
       "\n".join("    %s," % cc(m) for m in every_model), len(every_method),
       "\n".join(every_method))


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--grants", required=True)
    parser.add_argument("--model-ids", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--out")
    args = parser.parse_args(argv)
    try:
        ids = read_model_ids(args.model_ids)
        rows = read_table(args.grants, ids)
        check(rows, Package(args.pages, ids))
    except (GrantError, OSError, ValueError, KeyError) as e:
        print("gen_model_grants: %s" % e, file=sys.stderr)
        return 1
    if args.out:
        write_if_changed(args.out, emit(rows, ids))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
