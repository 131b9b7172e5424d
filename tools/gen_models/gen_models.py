#!/usr/bin/env python3
"""Writes the model code of quenmark from the interface tables in idl/models.

For every area table (<area>.json) it writes, under <out>/<area>/:
  <area>_records.h        enumerations and data records of the area
  <area>_type_models.h/.cc typed-model stubs (nested records, dispatch) and
                          their client proxies
  <area>_view_models.h/.cc view-model stubs (nested records, states, dispatch)
  <area>_states.cc        the state classes instantiated for the area's state
                          value types
  <area>_golden_test.cc   a test that pins the numbering and the defaults
  <area>_view_model_json.h/.cc, <area>_view_model_wrappers.h/.cc
                          the view-model JSON adapters (gen_adapters.py)
For registry.json it writes <out>/model_registry_table.h/.cc and
<out>/model_registry_table_golden_test.cc.

With --js FILE it also writes the built-in pages' constants module
(gen_js.py): view-model type ids, action and state ids and the JSON keys of
the actions' arguments, and the enumerations.

Each area table has its interface ids in interface_ids/<area>.json, which the
golden test compares with the generated constants.

The table format is described in idl/models/README.md. Python 3 standard
library only.
"""

import argparse
import os
import sys

import gen_adapters
import gen_biz_dispatch
import gen_biz_methods
import gen_builtin_templates
import gen_js
from area_output import AreaGen
from model_tables import (Area, GENERATED_NOTE, Model, PRIMITIVE_STATE_CPP, TableError,
                          fail, is_int, load_table)
from registry_output import registry_outputs


# ---------------------------------------------------------------------------


def common_state_outputs():
    note = GENERATED_NOTE.format(src="*.json")
    h = [note, "#pragma once", "", "#include <cstdint>", "#include <string>", "",
         '#include "kevda/framework/mvvm/state.h"', "",
         "// The states of plain values, instantiated once for every view model.",
         "namespace kevda {"]
    cc = [note, '#include "quenmark/generated/common_states.h"', "", "namespace kevda {"]
    for cpp in PRIMITIVE_STATE_CPP:
        for cls in ("MutableStateImpl", "State", "MutableState"):
            h.append(f"extern template class {cls}<{cpp}>;")
            cc.append(f"template class {cls}<{cpp}>;")
    h.append("}  // namespace kevda")
    cc.append("}  // namespace kevda")
    return {"common_states.h": "\n".join(h) + "\n", "common_states.cc": "\n".join(cc) + "\n"}


IDS_DIR = "interface_ids"


def check_area_cycles(gens):
    """Records headers include the records headers of the areas whose records
    they hold; two areas that hold each other's records cannot compile."""
    deps = {g.area.name: set(g.other_areas) for g in gens}
    src = {g.area.name: g.src for g in gens}

    def visit(name, path):
        for other in sorted(deps[name]):
            if other in path:
                cycle = path[path.index(other):] + [other]
                fail(src[name], "records of these areas hold each other: " + " -> ".join(cycle))
            visit(other, path + [other])

    for name in sorted(deps):
        visit(name, [name])


def write(path, text):
    # Always written, so that the build sees every output newer than the
    # tables it comes from.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def page_type_model_names(registry, rows):
    """The registry's "page_type_models": the type models that pages may call
    through the business-model exports, each a name of a type-model row,
    once."""
    where = "registry.json: page_type_models"
    names = registry.get("page_type_models", []) if isinstance(registry, dict) else []
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        fail(where, "a list of type-model names")
    rows = rows if isinstance(rows, list) else []
    known = {r.get("name") for r in rows if isinstance(r, dict)}
    for n in names:
        if n not in known:
            fail(where, f"{n} is not the name of a type-model row")
        if names.count(n) > 1:
            fail(where, f"{n} listed twice")
    return list(names)


def area_outputs(gen):
    stem = gen.area.file_stem
    return {
        f"{stem}/{stem}_records.h": gen.records_h(),
        f"{stem}/{stem}_type_models.h": gen.type_models_h(),
        f"{stem}/{stem}_type_models.cc": gen.type_models_cc(),
        f"{stem}/{stem}_view_models.h": gen.view_models_h(),
        f"{stem}/{stem}_view_models.cc": gen.view_models_cc(),
        f"{stem}/{stem}_states.cc": gen.states_cc(),
        f"{stem}/{stem}_platform_channels.h": gen.platform_channels_h(),
        f"{stem}/{stem}_platform_channels.cc": gen.platform_channels_cc(),
        f"{stem}/{stem}_golden_test.cc": gen.golden_test(),
        **gen_adapters.area_outputs(gen, GENERATED_NOTE.format(src=gen.src)),
        **gen_adapters.door_area_outputs(gen, GENERATED_NOTE.format(src=gen.src)),
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idl", help="the idl/models folder")
    parser.add_argument("--out",
                        help="folder that stands for quenmark/generated")
    parser.add_argument("--js",
                        help="also write the pages' constants module to this file")
    parser.add_argument("--list", action="store_true",
                        help="print the files that would be written, one a line")
    parser.add_argument("--builtin-templates", nargs=2, metavar=("JSON", "HEADER"),
                        help="write only the built-in picture-edit lists as constants")
    parser.add_argument("--preview-base", default="",
                        help="https base of the built-in lists' preview pictures")
    args = parser.parse_args(argv)
    if args.builtin_templates:
        source, target = args.builtin_templates
        try:
            with open(source, encoding="utf-8") as f:
                text = gen_builtin_templates.header(
                    f.read(), args.preview_base,
                    "// Generated by tools/gen_models from idl/ai_pic_edit. Do not edit.\n")
        except (OSError, ValueError) as e:
            print(f"gen_models: {source}: {e}", file=sys.stderr)
            return 1
        write(os.path.abspath(target), text)
        return 0
    if not args.out and not args.js:
        parser.error("--out or --js is needed")
    if not args.idl:
        parser.error("--idl is needed")
    current = [args.idl]  # the table being read, for a refusal that names no place
    try:
        names = sorted(n for n in os.listdir(args.idl) if n.endswith(".json"))
        areas = []
        for n in names:
            if n == "registry.json":
                continue
            current[0] = n
            path = os.path.join(args.idl, n)
            area = Area(path, load_table(path))
            for other in areas:
                if other.name == area.name:
                    fail(n, f"area {area.name} is the area of {other.src} already")
            areas.append(area)
        model = Model(areas)
        if "registry.json" in names:
            current[0] = "registry.json"
            rows = load_table(os.path.join(args.idl, "registry.json")).get("type_models", [])
            if isinstance(rows, list):
                model.type_model_names = {
                    r["stub"]: r["name"] for r in rows
                    if isinstance(r, dict) and isinstance(r.get("stub"), str)
                    and isinstance(r.get("name"), str)}
            model.page_type_models = page_type_model_names(
                load_table(os.path.join(args.idl, "registry.json")), rows)
        gens = []
        for area in areas:
            current[0] = area.src
            gen = AreaGen(model, area)
            ids_rel = os.path.join(IDS_DIR, area.src)
            ids_path = os.path.join(args.idl, ids_rel)
            current[0] = ids_rel
            gen.check_ids_file(
                load_table(ids_path, ids_rel) if os.path.exists(ids_path) else None, ids_rel)
            gens.append(gen)
        check_area_cycles(gens)
        # A state value type used by several areas is instantiated by the
        # first of them only.
        model.state_owner = {}
        for gen in gens:
            for cpp in gen.state_types():
                model.state_owner.setdefault(cpp, gen.area.name)
        outputs = common_state_outputs()
        for gen in gens:
            current[0] = gen.src
            outputs.update(area_outputs(gen))
        if "registry.json" in names:
            current[0] = "registry.json"
            outputs.update(registry_outputs(model, os.path.join(args.idl, "registry.json")))
            registry = load_table(os.path.join(args.idl, "registry.json"))
            adapter_ids = registry.get("adapter_ids", [])
            row_ids = {r["id"] for r in registry.get("view_models", [])}
            adapter_only_ids = set(registry.get("adapter_only_ids", []))
            if not isinstance(adapter_ids, list) or not all(is_int(i) for i in adapter_ids):
                fail("registry.json: adapter_ids", "a list of view-model type ids")
            outputs.update(gen_adapters.door_registration_outputs(
                gens, model.page_type_models, GENERATED_NOTE.format(src="registry.json")))
            outputs.update(gen_adapters.registration_outputs(
                gens, adapter_ids, row_ids, GENERATED_NOTE.format(src="registry.json"), fail,
                "registry.json: adapter_ids", adapter_only_ids))
        current[0] = gen_biz_methods.FOLDER
        biz_rows = []
        if "registry.json" in names:
            biz_rows = load_table(os.path.join(args.idl, "registry.json")).get("biz_models", [])
        biz_methods = gen_biz_methods.load(
            os.path.join(args.idl, gen_biz_methods.FOLDER), biz_rows, fail)
        outputs["biz_model_methods.h"] = gen_biz_methods.cpp_header(
            biz_methods, GENERATED_NOTE.format(src=gen_biz_methods.FOLDER))
        outputs.update(gen_biz_dispatch.outputs(
            biz_methods, GENERATED_NOTE.format(src=gen_biz_methods.FOLDER)))
        if args.js:
            current[0] = "the pages' constants"
            try:
                js_text = gen_js.module(gens, GENERATED_NOTE)
            except ValueError as e:
                fail("view models", str(e))
            js_text += gen_biz_methods.js_exports(biz_methods, gen_js._frozen)
    except TableError as e:
        print(f"gen_models: {e}", file=sys.stderr)
        return 1
    except (OSError, RecursionError) as e:
        print(f"gen_models: {current[0]}: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # a table shape that no check above foresaw
        print(f"gen_models: {current[0]}: the table cannot be read "
              f"({type(e).__name__}: {e})", file=sys.stderr)
        return 1
    if args.list:
        for rel in sorted(outputs):
            print(rel)
        return 0
    if args.out:
        for rel, text in outputs.items():
            write(os.path.join(args.out, rel), text)
    if args.js:
        write(os.path.abspath(args.js), js_text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
