"""The model generator's registry output: the table of business, typed and
view models and its golden test, from registry.json."""

import json
import os
import re

from cpp_words import CPP_KEYWORDS
from model_tables import (GENERATED_NOTE, check_keys, cpp_string, fail, get, is_int,
                          load_table, objects)

# ---------------------------------------------------------------------------
# Registry output


REGISTRY_KEYS = {"biz_models", "type_models", "view_models", "ids_without_view_model",
                 "adapter_only_ids", "comment", "adapter_ids", "page_type_models"}


def registry_outputs(model, path):
    data = load_table(path)
    src = os.path.basename(path)
    where = src
    check_keys(data, REGISTRY_KEYS, where)
    row_keys = {"biz_models": ({"name", "class", "comment"}, ("name", "class")),
                "type_models": ({"name", "impl", "stub", "comment"}, ("name", "impl", "stub")),
                "view_models": ({"id", "name", "impl", "stub", "comment"},
                                ("name", "impl", "stub"))}
    tables = {}
    for key, (allowed, texts) in row_keys.items():
        rows = objects(data, key, where, "row")
        for index, r in enumerate(rows):
            w = f"{where}: {key} row {index}"
            check_keys(r, allowed, w)
            for t in texts:
                get(r, t, "text", w)
            if key == "view_models":
                get(r, "id", "int", w)
        tables[key] = rows
    biz, tms, vms = tables["biz_models"], tables["type_models"], tables["view_models"]
    for rows, key, table in ((biz, "name", "biz_models"), (tms, "name", "type_models"),
                             (vms, "id", "view_models")):
        seen = set()
        for r in rows:
            if r[key] in seen:
                fail(f"{where}: {table}", f"{r[key]} listed twice")
            seen.add(r[key])
    for r in biz + tms:
        if not re.match(r"^k[A-Za-z0-9]+$", r["name"]):
            fail(where, f"model name {r['name']} is not k followed by the model's name")

    def id_list(key):
        values = get(data, key, "list", where, required=False, default=[])
        for v in values:
            if not is_int(v) or v < 1:
                fail(f"{where}: {key}", f"{json.dumps(v)} is not a positive integer")
        return set(values)

    without = id_list("ids_without_view_model")
    adapter_only = id_list("adapter_only_ids")
    for i in sorted(adapter_only - without):
        fail(f"{where}: adapter_only_ids", f"{i} is not listed in ids_without_view_model")
    for r in vms:
        if r["id"] < 1:
            fail(where, f"view-model id {r['id']} is not a positive integer")
        if r["id"] in without:
            fail(where, f"view-model id {r['id']} is also listed as having no view model")
    # Every stub that an area table generates has a registry row; an adapter
    # with no view model has an id of its own instead.
    stubs = {r["stub"] for r in tms} | {r["stub"] for r in vms}
    ids = {r["stub"]: r["id"] for r in vms}
    for area in model.areas.values():
        for tm in area.data.get("type_models", []):
            name = f"tv::{area.name}::{tm['name']}BizModelStub"
            if tm.get("unregistered"):
                if name in stubs:
                    fail(where, f"{name} is unregistered in {area.src} but has a type-model row")
                if tm.get("lookup_name") in {r["name"] for r in biz + tms}:
                    fail(where, f"{name} looks up {tm['lookup_name']}, which a row binds")
                continue
            if name not in stubs:
                fail(where, f"no type-model row names {name}")
        for vm in area.data.get("view_models", []):
            name = f"tv::{area.name}::{vm['name']}ViewModelStub"
            if vm.get("wrapper_only"):
                if vm["type_id"] not in adapter_only:
                    fail(f"{area.src}: view model {vm['name']}",
                         f"wrapper-only type id {vm['type_id']} is not in the adapter_only_ids "
                         f"of {src}")
                if name in stubs:
                    fail(where, f"{name} is wrapper-only in {area.src} but has a view-model row")
                continue
            if name not in stubs:
                fail(where, f"no view-model row names {name}")
            if ids[name] != vm["type_id"]:
                fail(where, f"{name} has type id {vm['type_id']} in {area.src} and {ids[name]} here")

    # A business row's class is forward-declared and tied to its key, so
    # that a binding takes the key from the class.
    decls = {}
    for r in biz:
        parts = r["class"].split("::")
        if (len(parts) < 2 or parts[0] != "tv"
                or not all(re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", p) for p in parts)
                or any(p in CPP_KEYWORDS for p in parts)):
            fail(where, f"business-model class {r['class']} is not a class of namespace tv")
        decls.setdefault("::".join(parts[:-1]), []).append(parts[-1])
    note = GENERATED_NOTE.format(src=src)
    h = [note, "#pragma once", "", "#include <array>", "#include <string_view>", ""]
    for ns, classes in decls.items():
        h += [f"namespace {ns} {{"] + [f"class {c};" for c in classes] + [f"}}  // namespace {ns}"]
    h += ["",
         "namespace tv::registry_table {", "",
         "// The key of a business model's class: specialised for the class of each",
         "// row, empty for every other class.",
         "template <typename T>", "struct BizModelRowOf {};"]
    for r in biz:
        h += ["template <>", f"struct BizModelRowOf<::{r['class']}> {{",
              f"  static constexpr std::string_view kName = {cpp_string(r['name'])};", "};"]
    h += ["",
         "struct BizModelRow {", "  std::string_view name;", "  std::string_view class_name;", "};",
         "struct TypeModelRow {", "  std::string_view name;", "  std::string_view impl_name;",
         "  std::string_view stub_name;", "};",
         "struct ViewModelRow {", "  int id;", "  std::string_view name;",
         "  std::string_view impl_name;", "  std::string_view stub_name;", "};", "",
         "// In insertion order. The texts have static storage duration.",
         f"extern const std::array<BizModelRow, {len(biz)}> kBizModels;",
         f"extern const std::array<TypeModelRow, {len(tms)}> kTypeModels;",
         f"extern const std::array<ViewModelRow, {len(vms)}> kViewModels;",
         f"extern const std::array<int, {len(without)}> kIdsWithoutViewModel;", "",
         "}  // namespace tv::registry_table"]
    cc = [note, '#include "quenmark/generated/model_registry_table.h"', "",
          "namespace tv::registry_table {", "",
          f"const std::array<BizModelRow, {len(biz)}> kBizModels = {{{{"]
    cc += [f"    {{{cpp_string(r['name'])}, {cpp_string(r['class'])}}}," for r in biz]
    cc += ["}};", "", f"const std::array<TypeModelRow, {len(tms)}> kTypeModels = {{{{"]
    cc += [f"    {{{cpp_string(r['name'])}, {cpp_string(r['impl'])}, {cpp_string(r['stub'])}}},"
           for r in tms]
    cc += ["}};", "", f"const std::array<ViewModelRow, {len(vms)}> kViewModels = {{{{"]
    cc += [f"    {{{r['id']}, {cpp_string(r['name'])}, {cpp_string(r['impl'])}, "
           f"{cpp_string(r['stub'])}}}," for r in vms]
    cc += ["}};", "",
           f"const std::array<int, {len(without)}> kIdsWithoutViewModel = {{{{"
           + ", ".join(str(i) for i in sorted(without)) + "}};", "",
           "}  // namespace tv::registry_table"]
    t = [note, '#include "quenmark/generated/model_registry_table.h"', "",
         "#include <set>", "#include <string>", "#include <string_view>", "",
         "#include <gtest/gtest.h>", "",
         "namespace {", "", "using namespace tv::registry_table;", "",
         "TEST(ModelRegistryTableGolden, RowsInInsertionOrder) {",
         f"  ASSERT_EQ(kBizModels.size(), {len(biz)}u);",
         f"  ASSERT_EQ(kTypeModels.size(), {len(tms)}u);",
         f"  ASSERT_EQ(kViewModels.size(), {len(vms)}u);"]
    for i in sorted({0, len(biz) - 1} if biz else ()):
        t.append(f"  EXPECT_EQ(kBizModels[{i}].name, {cpp_string(biz[i]['name'])});")
    for i in sorted({0, len(tms) - 1} if tms else ()):
        t.append(f"  EXPECT_EQ(kTypeModels[{i}].name, {cpp_string(tms[i]['name'])});")
    for i in sorted({0, len(vms) - 1} if vms else ()):
        t.append(f"  EXPECT_EQ(kViewModels[{i}].id, {vms[i]['id']});")
    t += ["}", "",
          "// Every business row's class names its key; a class of no row names none.",
          "template <typename T>",
          "constexpr bool kHasRow = requires { BizModelRowOf<T>::kName; };",
          "static_assert(!kHasRow<int>);", "",
          "TEST(ModelRegistryTableGolden, BusinessClassesNameTheirRows) {"]
    for r in biz:
        t.append(f"  EXPECT_EQ(BizModelRowOf<::{r['class']}>::kName, "
                 f"std::string_view({cpp_string(r['name'])}));")
    t += ["}", "",
          "TEST(ModelRegistryTableGolden, KeysAreDistinctAndIdsLeaveTheGaps) {",
          "  std::set<std::string> biz, type;", "  std::set<int> ids;",
          "  for (const auto& row : kBizModels)", "    biz.emplace(row.name);",
          "  for (const auto& row : kTypeModels)", "    type.emplace(row.name);",
          "  for (const auto& row : kViewModels)", "    ids.insert(row.id);",
          "  EXPECT_EQ(biz.size(), kBizModels.size());",
          "  EXPECT_EQ(type.size(), kTypeModels.size());",
          "  EXPECT_EQ(ids.size(), kViewModels.size());",
          "  for (int id : kIdsWithoutViewModel)",
          "    EXPECT_EQ(ids.count(id), 0u) << id;", "}", "", "}  // namespace"]
    return {
        "model_registry_table.h": "\n".join(h) + "\n",
        "model_registry_table.cc": "\n".join(cc) + "\n",
        "model_registry_table_golden_test.cc": "\n".join(t) + "\n",
    }
