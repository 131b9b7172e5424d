"""The page constants, written from the same area tables as the C++ models.

One ES module for the built-in pages: per view model its type id, its action
and state ids by their table names, and per action the JSON keys its
arguments take (nested records included); per area its enumerations. A page
imports what it uses, so a table change that drops a name fails the import
and the page tests instead of sending a stale number.
"""

import json

MAX_SAFE = 2**53 - 1


def _number(value):
    # Enumerators are 64-bit; beyond JavaScript's exact integers they are
    # BigInts, never silently rounded numbers.
    return str(value) if -MAX_SAFE <= value <= MAX_SAFE else f"{value}n"


def _frozen(pairs, indent):
    if not pairs:
        return "Object.freeze({})"
    pad = " " * (indent + 2)
    body = ",\n".join(f"{pad}{json.dumps(k)}: {v}" for k, v in pairs)
    return "Object.freeze({\n" + body + "\n" + " " * indent + "})"


def _arg_keys(fields, records, seen=()):
    """Every JSON key of the fields and of the records they hold, and the
    keys whose values are text maps (any key goes inside those)."""
    keys, maps = set(), set()
    for f in fields:
        keys.add(f.name)
        if f.type.kind == "map":
            maps.add(f.name)
        t = f.type.element if f.type.kind == "list" else f.type
        if t.kind == "record" and (t.area, t.name) not in seen:
            inner, inner_maps = _arg_keys(records[(t.area, t.name)], records,
                                          seen + ((t.area, t.name),))
            keys |= inner
            maps |= inner_maps
    return keys, maps


CHECKS = """
// A state's value as it arrives: bare, or wrapped in the state's name.
export function stateValue(value, name) {
  if (value && typeof value === "object" && !Array.isArray(value) &&
      Object.keys(value).length === 1 && name in value) {
    return value[name];
  }
  return value;
}

// Unsigned and 64-bit numbers arrive as {"_value": "...", "_type": "..."},
// and actions take them as plain numbers.
export function numberValue(v) {
  return (v && typeof v === "object" && "_value" in v) ? Number(v._value) : v;
}

// The id of `vm`'s state `name`; a name the tables lack throws.
export function stateId(vm, name) {
  if (!Object.prototype.hasOwnProperty.call(vm.state, name)) {
    throw new Error("view model " + vm.type + " has no state " + name);
  }
  return vm.state[name];
}

// The id of `vm`'s action `name`, once every key of `params` (nested ones
// included) is one its arguments take; a name or key the tables lack throws,
// since the library would drop it without a word.
export function actionId(vm, name, params) {
  if (!Object.prototype.hasOwnProperty.call(vm.action, name)) {
    throw new Error("view model " + vm.type + " has no action " + name);
  }
  const args = vm.args[name];
  const check = (value) => {
    if (Array.isArray(value)) {
      value.forEach(check);
    } else if (value && typeof value === "object") {
      for (const [key, inner] of Object.entries(value)) {
        if (!args.keys.includes(key)) {
          throw new Error("action " + name + " of view model " + vm.type +
                          " takes no " + key);
        }
        if (!args.maps.includes(key)) check(inner);
      }
    }
  };
  check(params || {});
  return vm.action[name];
}

// The number of type model `tm`'s method `name` once `params` holds every
// key of its arguments and no other (nested ones included); the library
// refuses a call that lacks one.
export function methodId(tm, name, params) {
  if (!Object.prototype.hasOwnProperty.call(tm.method, name)) {
    throw new Error("type model " + tm.name + " has no method " + name);
  }
  const args = tm.args[name];
  const check = (value) => {
    if (Array.isArray(value)) {
      value.forEach(check);
    } else if (value && typeof value === "object") {
      for (const key of Object.keys(value)) {
        if (!args.keys.includes(key)) {
          throw new Error("method " + name + " of " + tm.name + " takes no " +
                          key);
        }
        if (!args.maps.includes(key)) check(value[key]);
      }
    }
  };
  check(params || {});
  return tm.method[name];
}
"""


def module(gens, note):
    records = {(g.area.name, name): fields for g in gens for name, fields in g.records}
    out = [note.replace("{src}", "*.json")]
    names = {}
    for gen in sorted(gens, key=lambda g: g.area.name):
        for vm in sorted(gen.view_models + gen.wrapper_only, key=lambda v: v["type_id"]):
            export = f"{vm['name']}ViewModel"
            if export in names:
                raise ValueError(f"view model {vm['name']} is in {names[export]} already")
            names[export] = gen.src
            states = [(s["name"], str(s["id"])) for s in vm["states_declared"]]
            actions = [(a["name"], str(a["id"])) for a in vm["actions_declared"]]
            args = []
            for a in vm["actions_declared"]:
                keys, maps = _arg_keys(a["args_fields"], records)
                args.append((a["name"], _frozen([
                    ("keys", "Object.freeze(" + json.dumps(sorted(keys)) + ")"),
                    ("maps", "Object.freeze(" + json.dumps(sorted(maps)) + ")")], 4)))
            out.append(f"export const {export} = " + _frozen([
                ("type", str(vm["type_id"])),
                ("state", _frozen(states, 2)),
                ("action", _frozen(actions, 2)),
                ("args", _frozen(args, 2)),
            ], 0) + ";")
            out.append("")
        for tm in sorted(gen.type_models, key=lambda t: t["name"]):
            registered = gen.tm_registry_name(tm)
            if registered not in getattr(gen.model, "page_type_models", ()):
                continue
            # The type models pages may call: the name they are called by,
            # per method its number, whether it answers at once or through a
            # callback, and its arguments' keys (every one is required);
            # per event its number.
            export = f"{tm['name']}TypeModel"
            if export in names:
                raise ValueError(f"type model {tm['name']} is in {names[export]} already")
            names[export] = gen.src
            methods = [(m["name"], str(m["id"])) for m in tm["methods_declared"]]
            kinds = [(m["name"], json.dumps(m["kind"])) for m in tm["methods_declared"]]
            margs = []
            for m in tm["methods_declared"]:
                keys, maps = _arg_keys(m["args_fields"], records)
                margs.append((m["name"], _frozen([
                    ("keys", "Object.freeze(" + json.dumps(sorted(keys)) + ")"),
                    ("maps", "Object.freeze(" + json.dumps(sorted(maps)) + ")")], 4)))
            events = [(e["name"], str(e["id"])) for e in tm["events_declared"]
                      if e.get("name")]
            out.append(f"export const {export} = " + _frozen([
                ("name", json.dumps(registered)),
                ("method", _frozen(methods, 2)),
                ("kind", _frozen(kinds, 2)),
                ("args", _frozen(margs, 2)),
                ("event", _frozen(events, 2)),
            ], 0) + ";")
            out.append("")
        enums = [(name, _frozen([(v["name"], _number(v["value"])) for v in e.get("values", [])], 2))
                 for name, e in gen.area.enums.items()]
        out.append(f"export const {gen.area.name}Enums = " + _frozen(enums, 0) + ";")
        out.append("")
    out.append(CHECKS.strip())
    return "\n".join(out) + "\n"
