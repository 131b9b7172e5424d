"""The view-model JSON adapters, written from the same area tables as the stubs.

Per area, under <out>/<area>/:
  <area>_view_model_json.h/.cc      RecordToJson of every record of the area and
                                    FromJson of every record and action
                                    argument record
  <area>_view_model_wrappers.h/.cc  one <Name>ViewModelWrapper per view model,
                                    with its action and state tables
and <out>/view_model_wrappers_registration.cc, which enters the adapters of the
registry's "adapter_ids" into the adapter registry at library load.
"""

import re


def _is_enum(f):
    return f.enum is not None or f.type.kind == "enum"


def _write_member(f, value):
    t = f.type
    if _is_enum(f):
        return f"vm_json::EnumMemberToJson(static_cast<int64_t>({value}))"
    if getattr(f, "plain", False):
        return f"base::json::JsonValue(static_cast<long long>({value}))"
    if t.kind == "list" and t.element.kind == "enum":
        return f"vm_json::EnumListToJson({value})"
    if t.kind == "map":
        return f"vm_json::StringMapToJson({value})"
    return f"vm_json::ValueToJson({value})"


def _read_member(f, value):
    if getattr(f, "optional", False):
        return f'vm_json::ReadOptionalMember(object, "{f.name}", {value})'
    if _is_enum(f):
        return f'vm_json::ReadEnumMember(object, "{f.name}", {value})'
    return f'vm_json::ReadMember(object, "{f.name}", {value})'


def _header(gen, kind):
    return gen.header_path(kind)


def json_h(gen, note):
    L = [note, "#pragma once", "", '#include "base/json/json_value.h"',
         f'#include "{_header(gen, "view_models")}"']
    for other in sorted(gen.used_areas | set(gen.other_areas)):
        stem = gen.model.areas[other].file_stem
        L.append(f'#include "quenmark/generated/{stem}/{stem}_view_model_json.h"')
    L += ["", f"namespace {gen.ns} {{", ""]
    for name, _ in gen.records:
        L += [f"base::json::JsonValue RecordToJson(const {name}& record);",
              f"bool FromJson(const base::json::JsonValue& object, {name}& record);"]
    for vm in gen.view_models + gen.wrapper_only:
        for a in vm["actions_declared"]:
            L.append(f"bool FromJson(const base::json::JsonValue& object, "
                     f"{gen.vm_stub(vm)}::{a['name']}Args& record);")
    L += ["", f"}}  // namespace {gen.ns}"]
    return "\n".join(L) + "\n"


def _from_json(record_type, fields):
    L = [f"bool FromJson(const base::json::JsonValue& object, {record_type}& record) {{"]
    if not fields:
        L += ["  (void)object;", "  (void)record;", "  return true;", "}", ""]
        return L
    L.append("  return " + " &&\n         ".join(
        _read_member(f, f"record.{f.name}") for f in fields) + ";")
    L += ["}", ""]
    return L


def json_cc(gen, note):
    L = [note, f'#include "{_header(gen, "view_model_json")}"', "",
         '#include "quenmark/platform/desktop/view_model_adapter_support.h"', "",
         f"namespace {gen.ns} {{", ""]
    for name, fields in gen.records:
        L.append(f"base::json::JsonValue RecordToJson(const {name}& record) {{")
        if len(fields) == 1 and fields[0].name == "type" and _is_enum(fields[0]):
            # Toasts and tips share one writer.
            L += ["  return vm_json::ToastToJson(record);", "}", ""]
            L += _from_json(name, fields)
            continue
        L.append("  base::json::JsonValue object(base::json::kJsonObject);")
        for f in fields:
            L.append(f'  object.SetJsonObject("{f.name}", {_write_member(f, "record." + f.name)});')
        L += ["  return object;", "}", ""]
        L += _from_json(name, fields)
    for vm in gen.view_models + gen.wrapper_only:
        for a in vm["actions_declared"]:
            L += _from_json(f"{gen.vm_stub(vm)}::{a['name']}Args", a["args_fields"])
    L.append(f"}}  // namespace {gen.ns}")
    return "\n".join(L) + "\n"


def _adapted(gen):
    """Every view model of the area has an adapter, a wrapper-only one too
    (an adapter with no view model behind it)."""
    return gen.view_models + gen.wrapper_only


def wrapper_name(vm):
    return f"{vm['name']}ViewModelWrapper"


def wrappers_h(gen, note):
    L = [note, "#pragma once", "", "#include <cstdint>", "#include <memory>", "#include <string>",
         "#include <vector>", "",
         f'#include "{_header(gen, "view_models")}"',
         '#include "quenmark/platform/desktop/view_model_adapter_support.h"', "",
         f"namespace {gen.ns} {{", ""]
    for vm in _adapted(gen):
        w = wrapper_name(vm)
        L += [f"// The JSON adapter of view-model type {vm['type_id']}.",
              f"class {w} : public IViewModelWrapper,",
              f"    public std::enable_shared_from_this<{w}> {{",
              " public:",
              f"  static constexpr int32_t kViewModelTypeId = {vm['type_id']};",
              f"  {w}();", f"  ~{w}() override;", "",
              "  void ObserveState(kevda::ViewModel* view_model, uint64_t vm_id, int32_t state_id,",
              "                    ViewModelStateCallback callback,",
              "                    ArcDescriptor* descriptor) override;",
              "  bool HandleVmAction(kevda::ViewModel* view_model, int32_t action_id,",
              "                      const std::string& text) override;", "",
              "  const std::vector<IdlActionInfo>& action_infos() const { return action_infos_; }",
              "  const std::vector<IdlStateInfo>& state_infos() const { return state_infos_; }", "",
              " private:",
              "  std::vector<IdlActionInfo> action_infos_;",
              "  std::vector<IdlStateInfo> state_infos_;", "};", "",
              f"// The process-wide adapter, made on first use.",
              f"IViewModelWrapper* {w}Instance();", ""]
    L.append(f"}}  // namespace {gen.ns}")
    return "\n".join(L) + "\n"


def _state_type_name(s):
    t = s["t"]
    if t.kind == "primitive":
        return {"int32": "int", "string": "std::string"}.get(t.name, t.name)
    return t.name


def wrappers_cc(gen, note):
    L = [note, f'#include "{_header(gen, "view_model_wrappers")}"', "", "#include <utility>", "",
         f'#include "{_header(gen, "view_model_json")}"', "",
         f"namespace {gen.ns} {{", ""]
    for vm in _adapted(gen):
        w = wrapper_name(vm)
        stub = gen.vm_stub(vm)
        tid = vm["type_id"]
        L.append(f"{w}::{w}() {{")
        for a in vm["actions_declared"]:
            L.append(f'  action_infos_.push_back({{{tid}, {a["id"]}, "{a["name"]}Args", '
                     f'"{vm["name"]}ViewModel"}});')
        for s in vm["states_declared"]:
            L.append(f'  state_infos_.push_back({{"{s["name"]}", "{_state_type_name(s)}", '
                     f'{tid}, {s["id"]}}});')
        L += ["}", "", f"{w}::~{w}() = default;", "",
              f"void {w}::ObserveState(kevda::ViewModel* view_model, uint64_t vm_id,",
              "    int32_t state_id, ViewModelStateCallback callback, ArcDescriptor* descriptor) {"]
        if vm["states_declared"]:
            L.append("  switch (state_id) {")
            for s in vm["states_declared"]:
                L += [f"    case {stub}::kState{gen_camel(s['name'])}:",
                      f"      ObserveStateForPage<{s['t'].cpp(False)}>(view_model, vm_id, state_id,",
                      "          ValueNameByStateId(state_infos_, state_id), callback, descriptor);",
                      "      return;"]
            L += ["    default:", "      break;", "  }"]
        else:
            L += ["  (void)view_model;", "  (void)vm_id;", "  (void)state_id;", "  (void)callback;"]
        L += ["  // A state this adapter does not know: the page's context goes at once.",
              "  MakeArcEntity(descriptor);", "}", "",
              f"bool {w}::HandleVmAction(kevda::ViewModel* view_model, int32_t action_id,",
              "                               const std::string& text) {",
              "  if (StructNameByActionId(action_infos_, action_id).empty()) {",
              '    IDL_LOG(1) << "can not find struct_name by action_id:"',
              "               << static_cast<uint32_t>(action_id);",
              "    return false;", "  }",
              "  if (!view_model)", "    return false;"]
        if vm["actions_declared"]:
            L.append("  switch (action_id) {")
            for a in vm["actions_declared"]:
                args = f"{stub}::{a['name']}Args"
                full = f"TV::{gen.area.name}::{stub}::{a['name']}Args"
                L += [f"    case {stub}::kAction{a['name']}:",
                      f"      return HandleActionText<{args}>(view_model, action_id, text,",
                      f'          "{full}", &FromJson);']
            L += ["    default:", "      break;", "  }"]
        else:
            L.append("  (void)text;")
        L += ["  return false;", "}", "",
              f"IViewModelWrapper* {w}Instance() {{",
              f"  static const std::shared_ptr<{w}> wrapper = std::make_shared<{w}>();",
              "  return wrapper.get();", "}", ""]
    L.append(f"}}  // namespace {gen.ns}")
    return "\n".join(L) + "\n"


def gen_camel(name):
    """As the stubs name their state constants."""
    return "".join(p[:1].upper() + p[1:] for p in re.split(r"_+", name) if p)


def area_outputs(gen, note):
    stem = gen.area.file_stem
    return {
        f"{stem}/{stem}_view_model_json.h": json_h(gen, note),
        f"{stem}/{stem}_view_model_json.cc": json_cc(gen, note),
        f"{stem}/{stem}_view_model_wrappers.h": wrappers_h(gen, note),
        f"{stem}/{stem}_view_model_wrappers.cc": wrappers_cc(gen, note),
    }


def registration_outputs(gens, adapter_ids, row_ids, note, fail, where, adapter_only_ids=()):
    """`row_ids`: the view-model ids of the registry; `adapter_only_ids` the
    ids that have an adapter and no view model, whose adapter is a
    wrapper-only view model of an area table. An id whose table is not in the
    folder (a partial folder) registers nothing."""
    by_id = {}
    for gen in gens:
        for vm in _adapted(gen):
            by_id[vm["type_id"]] = (gen, vm)
    L = [note]
    includes = set()
    calls = []
    for type_id in adapter_ids:
        if type_id not in row_ids and type_id not in adapter_only_ids:
            fail(where, f"adapter id {type_id} is not the id of a view-model row "
                        "nor one of adapter_only_ids")
        if adapter_ids.count(type_id) > 1:
            fail(where, f"adapter id {type_id} listed twice")
        if type_id not in by_id:
            continue
        gen, vm = by_id[type_id]
        includes.add(gen.header_path("view_model_wrappers"))
        calls.append(f"  RegistryViewModelInstance({type_id}, "
                     f"{gen.ns}::{wrapper_name(vm)}Instance());")
    L += [f'#include "{h}"' for h in sorted(includes)]
    L += ['#include "quenmark/platform/desktop/platform_view_models_wrapper.h"', "",
          "namespace tv {", "",
          "// Enters the generated adapters that are in service.",
          "void RegisterGeneratedViewModelWrappers() {"] + calls + ["}", "",
          "namespace {", "",
          "[[maybe_unused]] const bool g_registered_at_load = [] {",
          "  RegisterGeneratedViewModelWrappers();", "  return true;", "}();", "",
          "}  // namespace", "", "}  // namespace tv"]
    return {"view_model_wrappers_registration.cc": "\n".join(L) + "\n"}


# ---------------------------------------------------------------------------
# Page doors of the type models named in the registry's "page_type_models":
# per area <area>_type_model_json.h/.cc with the readers of every method's
# Args and the writers of its Result and of every event, in the view-model
# JSON forms (every member required), and page_type_model_doors.cc, which
# names each door under its model's name.


def page_type_models_of(gen):
    names = getattr(gen.model, "page_type_models", ())
    return [tm for tm in gen.type_models if gen.tm_registry_name(tm) in names]


def door_name(tm):
    return f"{tm['name']}BizModelPageDoor"


def door_h(gen, note):
    L = [note, "#pragma once", "",
         '#include "quenmark/platform/desktop/page_type_model_door.h"', "",
         f"namespace {gen.ns} {{", ""]
    for tm in page_type_models_of(gen):
        L += [f"// The page door of type model {gen.tm_registry_name(tm)}.",
              f"const PageTypeModelDoor& {door_name(tm)}();", ""]
    L.append(f"}}  // namespace {gen.ns}")
    return "\n".join(L) + "\n"


def _to_json(record_type, fields):
    L = [f"base::json::JsonValue RecordToJson(const {record_type}& record) {{",
         "  base::json::JsonValue object(base::json::kJsonObject);"]
    if not fields:
        L.append("  (void)record;")
    for f in fields:
        L.append(f'  object.SetJsonObject("{f.name}", {_write_member(f, "record." + f.name)});')
    L += ["  return object;", "}", ""]
    return L


def door_cc(gen, note):
    L = [note, f'#include "{_header(gen, "type_model_json")}"', "", "#include <memory>",
         "#include <optional>", "",
         f'#include "{_header(gen, "type_models")}"',
         f'#include "{_header(gen, "view_model_json")}"',
         '#include "quenmark/platform/desktop/view_model_adapter_support.h"', "",
         f"namespace {gen.ns} {{", "", "namespace {", ""]
    for tm in page_type_models_of(gen):
        stub = gen.tm_stub(tm)
        for m in tm["methods_declared"]:
            L += _from_json(f"{stub}::{m['name']}Args", m["args_fields"])
            L += _to_json(f"{stub}::{m['name']}Result", m["result_fields"])
        for e in tm["events_declared"]:
            L += _to_json(f"{stub}::{e['name']}", e["record_fields"])
    L += ["template <typename Args>",
          "std::unique_ptr<kevda::TypedActionArgs> ReadArgsOf(",
          "    const base::json::JsonValue& object) {",
          "  auto args = std::make_unique<Args>();",
          "  if (!FromJson(object, *args))", "    return nullptr;",
          "  return args;", "}", "",
          "// Null when `record` is not an R: the model answered another record.",
          "template <typename R, typename Base>",
          "std::optional<base::json::JsonValue> WriteOf(const Base& record) {",
          "  const R* typed = dynamic_cast<const R*>(&record);",
          "  if (!typed)", "    return std::nullopt;",
          "  return RecordToJson(*typed);", "}", ""]
    for tm in page_type_models_of(gen):
        stub = gen.tm_stub(tm)
        n = tm["name"]
        L += [f"PageMethodKind {n}MethodKind(int method) {{", "  switch (method) {"]
        for m in tm["methods_declared"]:
            kind = "kSync" if m["kind"] == "sync" else "kAsync"
            L += [f"    case {stub}::kMethod{m['name']}:", f"      return PageMethodKind::{kind};"]
        L += ["    default:", "      return PageMethodKind::kNone;", "  }", "}", "",
              f"std::unique_ptr<kevda::TypedActionArgs> {n}ReadArgs(",
              "    int method, const base::json::JsonValue& object) {",
              "  switch (method) {"]
        for m in tm["methods_declared"]:
            L += [f"    case {stub}::kMethod{m['name']}:",
                  f"      return ReadArgsOf<{stub}::{m['name']}Args>(object);"]
        L += ["    default:", "      return nullptr;", "  }", "}", "",
              f"std::optional<base::json::JsonValue> {n}WriteResult(",
              "    int method, const kevda::TypedActionResult& result) {",
              "  switch (method) {"]
        for m in tm["methods_declared"]:
            L += [f"    case {stub}::kMethod{m['name']}:",
                  f"      return WriteOf<{stub}::{m['name']}Result>(result);"]
        L += ["    default:", "      return std::nullopt;", "  }", "}", "",
              f"bool {n}HasEvent(unsigned event_id) {{", "  switch (event_id) {"]
        for e in tm["events_declared"]:
            L.append(f"    case {stub}::kEvent{e['name']}:")
        if tm["events_declared"]:
            L.append("      return true;")
        L += ["    default:", "      return false;", "  }", "}", "",
              f"std::optional<base::json::JsonValue> {n}WriteEvent(",
              "    unsigned event_id, const kevda::TypedEvent& event) {",
              "  switch (event_id) {"]
        for e in tm["events_declared"]:
            L += [f"    case {stub}::kEvent{e['name']}:",
                  f"      return WriteOf<{stub}::{e['name']}>(event);"]
        if not tm["events_declared"]:
            L.append("    default:")
            L += ["      (void)event;", "      return std::nullopt;", "  }", "}", ""]
        else:
            L += ["    default:", "      return std::nullopt;", "  }", "}", ""]
    L += ["}  // namespace", ""]
    for tm in page_type_models_of(gen):
        n = tm["name"]
        L += [f"const PageTypeModelDoor& {door_name(tm)}() {{",
              "  static const PageTypeModelDoor door{",
              f"      {gen.tm_stub(tm)}::kTypeModelName, &{n}MethodKind, &{n}ReadArgs,",
              f"      &{n}WriteResult, &{n}HasEvent, &{n}WriteEvent}};",
              "  return door;", "}", ""]
    L.append(f"}}  // namespace {gen.ns}")
    return "\n".join(L) + "\n"


def door_area_outputs(gen, note):
    if not page_type_models_of(gen):
        return {}
    stem = gen.area.file_stem
    return {
        f"{stem}/{stem}_type_model_json.h": door_h(gen, note),
        f"{stem}/{stem}_type_model_json.cc": door_cc(gen, note),
    }


def door_registration_outputs(gens, names, note):
    """The doors of the registry's "page_type_models", in its order. A name
    whose table is not in the folder (a partial folder) has no door."""
    found = {}
    for gen in gens:
        for tm in page_type_models_of(gen):
            found[gen.tm_registry_name(tm)] = (gen, tm)
    L = [note, '#include "quenmark/platform/desktop/page_type_model_door.h"', ""]
    L += [f'#include "{found[n][0].header_path("type_model_json")}"'
          for n in sorted(set(names)) if n in found]
    L += ["", "namespace tv {", "",
          "const PageTypeModelDoor* FindPageTypeModelDoor(std::string_view name) {"]
    for n in names:
        if n in found:
            gen, tm = found[n]
            L += [f'  if (name == "{n}")', f"    return &{gen.ns}::{door_name(tm)}();"]
    L += ["  (void)name;", "  return nullptr;", "}", "", "}  // namespace tv"]
    return {"page_type_model_doors.cc": "\n".join(L) + "\n"}
