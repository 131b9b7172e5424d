"""The business models' call numbers: biz_model_methods/<name>.json.

A business model (a row of registry.json's "biz_models") is called by number:
its synchronous methods, its asynchronous methods and its events are three
numberings of their own. One table per model names them, so that the model's
dispatch in C++ and the pages that call it take the same numbers from one
place:

  {"name": "kProject",
   "sync":   [{"id": 1, "name": "GetConversationUpdateTime"}],
   "async":  [{"id": 26, "name": "GetHomeDrawerConversationListCache"}],
   "events": [{"id": 8, "name": "HomeDrawerConversationListChanged"}]}

Each list is optional; ids are non-negative and unique in their list, names
unique in their list and written as C++ identifiers in CamelCase. The file is
named after the model and the model has a registry row.

Outputs: biz_model_methods.h (namespace tv::biz_methods, one struct per model
named after it without the "k": `Project::Async::kGetHomeDrawerConversationListCache`)
and, for the pages' constants module, one export per model
(`ProjectBizModel.async.GetHomeDrawerConversationListCache`).
"""

import json
import os
import re

import gen_biz_dispatch

FOLDER = "biz_model_methods"
LISTS = (("sync", "Sync", "int"), ("async", "Async", "int"), ("events", "Event", "unsigned"))


def load(folder, biz_rows, fail):
    """Reads and checks every table of `folder`; `fail(where, message)` raises
    the generator's refusal."""
    _fail = fail
    if not os.path.isdir(folder):
        return []
    known = {r.get("name") for r in biz_rows if isinstance(r, dict)}
    tables = []
    for file_name in sorted(n for n in os.listdir(folder) if n.endswith(".json")):
        where = f"{FOLDER}/{file_name}"
        try:
            with open(os.path.join(folder, file_name), encoding="utf-8") as f:
                data = json.load(f)
        except ValueError as e:
            _fail(where, f"not JSON ({e})")
        if not isinstance(data, dict):
            _fail(where, "the table is not an object")
        extra = (set(data) - {"name", "comment", "service", "reply", "async_form"}
                 - {key for key, _, _ in LISTS})
        if extra:
            _fail(where, f"unknown member {sorted(extra)[0]}")
        name = data.get("name")
        if not isinstance(name, str) or not re.match(r"^k[A-Z][A-Za-z0-9]*$", name):
            _fail(where, "\"name\" is not k followed by the model's name")
        if file_name != name + ".json":
            _fail(where, f"the table of {name} is named {name}.json")
        if name not in known:
            _fail(where, f"{name} has no row in registry.json's biz_models")
        table = {"name": name, "short": name[1:]}
        for key, _, _ in LISTS:
            items = data.get(key, [])
            if not isinstance(items, list):
                _fail(where, f"\"{key}\" is not a list")
            ids, names, checked = set(), set(), []
            for index, item in enumerate(items):
                w = f"{where}: {key}[{index}]"
                allowed = {"id", "name", "comment"}
                if key != "events":
                    allowed = gen_biz_dispatch.METHOD_KEYS
                if not isinstance(item, dict):
                    _fail(w, "an entry is {\"id\": n, \"name\": \"Name\"}")
                if set(item) - allowed:
                    _fail(w, f"unknown member {sorted(set(item) - allowed)[0]}")
                number, text = item.get("id"), item.get("name")
                if not isinstance(number, int) or isinstance(number, bool) or number < 0:
                    _fail(w, "\"id\" is not a non-negative integer")
                if not isinstance(text, str) or not re.match(r"^[A-Z][A-Za-z0-9]*$", text):
                    _fail(w, "\"name\" is not a CamelCase identifier")
                if number in ids:
                    _fail(w, f"id {number} is listed twice")
                if text in names:
                    _fail(w, f"{text} is listed twice")
                ids.add(number)
                names.add(text)
                checked.append((text, number))
            table[key] = checked
        gen_biz_dispatch.check(data, table, where, _fail)
        tables.append(table)
    return tables


def cpp_header(tables, note):
    lines = [note, "#pragma once", "", "#include <string_view>", "",
             "namespace tv::biz_methods {", ""]
    for t in tables:
        lines.append(f"struct {t['short']} {{")
        lines.append(f"  static constexpr std::string_view kName = \"{t['name']}\";")
        for key, struct, width in LISTS:
            if not t[key]:
                continue
            lines.append(f"  struct {struct} {{")
            lines.append(f"    enum : {width} {{")
            for text, number in sorted(t[key], key=lambda p: p[1]):
                lines.append(f"      k{text} = {number},")
            lines.append("    };")
            lines.append("  };")
        lines.append("};")
        lines.append("")
    lines.append("}  // namespace tv::biz_methods")
    return "\n".join(lines) + "\n"


# A name a table does not hold throws where a page reads it, instead of
# sending an undefined number.
JS_STRICT = """const strictIds = (what, ids) => new Proxy(Object.freeze(ids), {
  get(target, key) {
    if (typeof key === "string" && !(key in target)) {
      throw new Error(what + " has no " + key);
    }
    return target[key];
  },
});
"""


def js_exports(tables, frozen):
    out = [JS_STRICT] if tables else []
    for t in tables:
        parts = [("name", json.dumps(t["name"]))]
        for key, _, _ in LISTS:
            js_key = "event" if key == "events" else key
            ids = frozen(
                [(text, str(number)) for text, number in sorted(t[key], key=lambda p: p[1])],
                2)
            what = json.dumps(f"{t['name']} {js_key}")
            parts.append((js_key, f"strictIds({what}, {ids[len('Object.freeze('):-1]})"))
        out.append(f"export const {t['short']}BizModel = strictIds({json.dumps(t['name'])}, "
                   + frozen(parts, 0)[len("Object.freeze("):-1] + ");")
        out.append("")
    return "\n".join(out)
