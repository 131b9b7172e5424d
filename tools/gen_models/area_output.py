"""The model generator's output of one area: its records header and its
typed models (stubs, client proxies and dispatch). The platform channels,
the view models and the golden test come from the classes it is made of."""

from area_channels import AreaChannels
from area_golden_test import AreaGoldenTest
from area_view_models import AreaViewModels
from model_tables import (ACTION_KEYS, CHANNEL_EVENT_KEYS, CHANNEL_KEYS, CHANNEL_SCOPE,
                          EVENT_KEYS, GENERATED_NOTE, METHOD_KEYS, STATE_KEYS,
                          STATE_PRIMITIVES, Scope, TYPE_MODEL_KEYS, TYPE_MODEL_SCOPE,
                          Type, VIEW_MODEL_KEYS, VIEW_MODEL_SCOPE, build_fields, camel,
                          check_ids, check_keys, cpp_string, default_literal,
                          emit_struct, enum_value, fail, get, item_where, literal_int,
                          objects, record_deps)

# The kinds an event target may have (kevda::EventTarget's alternatives).
TARGET_TYPES = {"string": "std::string", "int64": "int64_t", "uint64": "uint64_t",
                "int32": "int32_t", "uint32": "uint32_t"}

# ---------------------------------------------------------------------------
# Area output


class AreaGen(AreaChannels, AreaViewModels, AreaGoldenTest):
    def __init__(self, model, area):
        self.model = model
        self.area = area
        self.ns = f"tv::{area.name}"
        self.src = area.src
        data = area.data
        where = area.src
        namespace = Scope(f"{where}: namespace {self.ns}")
        for name in area.enums:
            namespace.add(name, "enumeration")
        for name in area.records:
            namespace.add(name, "record")
        # Records in an order where each follows the records it holds.
        self.records = []
        pending = list(area.records.values())
        fields_of = {r["name"]: build_fields(model, area, r.get("fields", []),
                                             f"{where}: record {r['name']}", owner=r["name"])
                     for r in pending}
        done = set()
        while pending:
            progressed = False
            for r in list(pending):
                local = [n for a, n in record_deps(fields_of[r["name"]]) if a == area.name]
                if all(n in done for n in local):
                    self.records.append((r["name"], fields_of[r["name"]]))
                    done.add(r["name"])
                    pending.remove(r)
                    progressed = True
            if not progressed:
                fail(where, "records hold each other in a cycle: " +
                     ", ".join(r["name"] for r in pending))
        self.other_areas = sorted({a for _, fs in self.records for a, _ in record_deps(fs)
                                   if a != area.name})
        # Every type that the stubs name, for the records headers they include.
        self.used_areas = set()

        def fields(items, w, owner, reserved=()):
            built = build_fields(model, area, items, w, owner=owner, reserved=reserved)
            for f in built:
                self.used_areas |= f.type.areas()
                if f.enum:
                    self.used_areas.add(f.enum[0])
            return built

        def declare_methods(methods, scope, reserved=()):
            for m in methods:
                mw = m["where"]
                if get(m, "kind", "text", mw) not in ("sync", "async"):
                    fail(mw, f"method {m['name']} must be sync or async")
                scope.add(f"{m['name']}Args", f"arguments of method {m['name']}")
                scope.add(f"{m['name']}Result", f"result of method {m['name']}")
                m["args_fields"] = fields(objects(m, "args", mw, "field"), f"{mw}: args",
                                          f"{m['name']}Args", reserved=reserved)
                m["result_fields"] = fields(objects(m, "result", mw, "field"), f"{mw}: result",
                                            f"{m['name']}Result")

        self.type_models = []
        for index, tm in enumerate(objects(data, "type_models", where, "type model")):
            w = item_where(where, "type model", index, tm)
            check_keys(tm, TYPE_MODEL_KEYS, w)
            name = get(tm, "name", "name", w)
            get(tm, "unregistered", "bool", w, required=False)
            get(tm, "lookup_name", "text", w, required=False)
            if "lookup_name" in tm and not tm.get("unregistered"):
                fail(w, '"lookup_name" is for a model with no row: a row names its own model')
            namespace.add(f"{name}BizModelStub", f"stub of type model {name}")
            namespace.add(f"{name}BizModelProxy", f"client of type model {name}")
            scope = Scope(f"{w}: class {name}BizModelStub", TYPE_MODEL_SCOPE)
            tm["methods_declared"] = check_ids(objects(tm, "methods", w, "method"), "method", w,
                                               METHOD_KEYS)
            tm["events_declared"] = check_ids(objects(tm, "events", w, "event"), "event", w,
                                              EVENT_KEYS)
            declare_methods(tm["methods_declared"], scope)
            for e in tm["events_declared"]:
                ew = e["where"]
                get(e, "targeted", "bool", ew, required=False)
                if e.get("targeted"):
                    kind = get(e, "target_type", "text", ew)
                    if kind not in TARGET_TYPES:
                        fail(ew, f"target_type must be one of "
                                 f"{', '.join(sorted(TARGET_TYPES))}, not {kind!r}")
                    e["target_cpp"] = TARGET_TYPES[kind]
                elif "target_type" in e:
                    fail(ew, "target_type is for a targeted event")
                scope.add(e["name"], "event record")
                e["record_fields"] = fields(objects(e, "fields", ew, "field"), ew, e["name"])
            self.type_models.append(tm)
        self.channels = []
        for index, ch in enumerate(objects(data, "platform_channels", where, "platform channel")):
            w = item_where(where, "platform channel", index, ch)
            check_keys(ch, CHANNEL_KEYS, w)
            name = get(ch, "name", "name", w)
            get(ch, "channel", "text", w)
            namespace.add(f"{name}PlatformChannelStub", f"client of platform channel {name}")
            namespace.add(f"{name}PlatformChannelImplStub", f"host of platform channel {name}")
            scope = Scope(f"{w}: class {name}PlatformChannelStub", CHANNEL_SCOPE)
            ch["methods_declared"] = check_ids(objects(ch, "methods", w, "method"), "method", w,
                                               METHOD_KEYS)
            ch["events_declared"] = check_ids(objects(ch, "events", w, "event"), "event", w,
                                              CHANNEL_EVENT_KEYS)
            # The host's operations take the argument fields as parameters
            # beside these.
            declare_methods(ch["methods_declared"], scope, reserved={"context", "result"})
            for e in ch["events_declared"]:
                ew = e["where"]
                scope.add(e["name"], "event record")
                e["record_fields"] = fields(objects(e, "fields", ew, "field"), ew, e["name"])
                if "subscribe_args" in e or "args_record" in e:
                    record = get(e, "args_record", "name", ew, required=False,
                                 default=f"{e['name']}Args")
                    e["args_record"] = record
                    scope.add(record, f"subscription arguments of {e['name']}")
                    e["args_fields"] = fields(objects(e, "subscribe_args", ew, "field"),
                                              f"{ew}: subscribe_args", record,
                                              reserved={"context", "subscription_id"})
            self.channels.append(ch)
        self.view_models = []
        self.wrapper_only = []
        for index, vm in enumerate(objects(data, "view_models", where, "view model")):
            w = item_where(where, "view model", index, vm)
            check_keys(vm, VIEW_MODEL_KEYS, w)
            name = get(vm, "name", "name", w)
            get(vm, "type_id", "int", w)
            wrapper_only = get(vm, "wrapper_only", "bool", w, required=False, default=False)
            namespace.add(f"{name}ViewModelStub", f"stub of view model {name}")
            scope = Scope(f"{w}: class {name}ViewModelStub", VIEW_MODEL_SCOPE)
            vm["states_declared"] = check_ids(objects(vm, "states", w, "state"), "state", w,
                                              STATE_KEYS)
            vm["actions_declared"] = check_ids(objects(vm, "actions", w, "action"), "action", w,
                                               ACTION_KEYS)
            states = vm["states_declared"]
            constants = [camel(st["name"]) for st in states]
            if len(set(constants)) != len(constants):
                fail(w, "two state names give one constant: " + ", ".join(
                    st["name"] for st in states if constants.count(camel(st["name"])) > 1))
            for s in states:
                sw = s["where"]
                s["t"] = model.resolve(get(s, "type", "text", sw), area, sw)
                t = s["t"]
                if not ((t.kind == "primitive" and t.name in STATE_PRIMITIVES)
                        or t.kind in ("enum", "record")):
                    fail(sw, f"state {s['name']} has a type that states do not take: {s['type']}")
                self.used_areas |= t.areas()
                s["init_expr"] = self.state_initial(s, sw)
            for a in vm["actions_declared"]:
                scope.add(f"{a['name']}Args", f"arguments of action {a['name']}")
                a["args_fields"] = fields(objects(a, "args", a["where"], "field"),
                                          f"{a['where']}: args", f"{a['name']}Args")
            (self.wrapper_only if wrapper_only else self.view_models).append(vm)
        self.used_areas.discard(area.name)


    def state_initial(self, s, where):
        t = s["t"]
        value = s.get("initial")
        if t.kind == "record":
            if value is None:
                return f"{t.cpp(False)}()"
            if not isinstance(value, dict):
                fail(where, "a record state's initial value is an object of field values")
            owner = self.model.areas[t.area]
            built = build_fields(self.model, owner, owner.records[t.name].get("fields", []),
                                 f"{owner.src}: record {t.name}", owner=t.name)
            rec = {f.name: f for f in built}
            sets = []
            for k, v in value.items():
                if k not in rec:
                    fail(where, f"record {t.name} has no field {k}")
                f = rec[k]
                if f.enum:
                    et = Type("enum", f.enum[1], area=f.enum[0])
                    lit = literal_int(f.type.name, enum_value(self.model, et, v, where), where)
                elif f.type.kind == "enum":
                    lit = f"{enum_value(self.model, f.type, v, where)}LL"
                else:
                    lit = default_literal(f.type, v, where)
                sets.append(f"v.{k} = {lit};")
            return f"[] {{ {t.cpp(False)} v; {' '.join(sets)} return v; }}()"
        if t.kind == "enum":
            number = 0 if value is None else enum_value(self.model, t, value, where)
            return f"static_cast<{t.cpp(False)}>({number}LL)"
        if value is None:
            return {"bool": "false", "int32": "int32_t{0}", "double": "0.0",
                    "string": "std::string()"}[t.name]
        lit = default_literal(t, value, where)
        if t.name == "string":
            return f"std::string({lit})"
        if t.name == "int32":
            return f"int32_t{{{lit}}}"
        return lit

    # -- names
    def tm_stub(self, tm):
        return f"{tm['name']}BizModelStub"

    def tm_proxy(self, tm):
        return f"{tm['name']}BizModelProxy"

    def vm_stub(self, vm):
        return f"{vm['name']}ViewModelStub"

    def other_records_includes(self):
        """The records headers of the other areas whose types the stubs name."""
        out = []
        for other in sorted(self.used_areas):
            stem = self.model.areas[other].file_stem
            out.append(f'#include "quenmark/generated/{stem}/{stem}_records.h"')
        return out

    def header_path(self, kind):
        return f"quenmark/generated/{self.area.file_stem}/{self.area.file_stem}_{kind}.h"

    # -- records header
    def records_h(self):
        L = [GENERATED_NOTE.format(src=self.src), "#pragma once", "",
             "#include <cstdint>", "#include <string>", "#include <unordered_map>",
             "#include <vector>", "",
             '#include "kevda/framework/mvvm/typed_data.h"']
        for other in self.other_areas:
            stem = self.model.areas[other].file_stem
            L.append(f'#include "quenmark/generated/{stem}/{stem}_records.h"')
        L += ["", f"namespace {self.ns} {{", ""]
        for e in self.area.data.get("enums", []):
            L.append(f"enum class {e['name']} : int64_t {{")
            for v in e.get("values", []):
                L.append(f"  {v['name']} = {v['value']}LL,")
            L += ["};", ""]
        for name, fields in self.records:
            L += emit_struct(name, "kevda::TypedDataStruct", fields) + [""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"

    # -- type models
    def type_models_h(self):
        L = [GENERATED_NOTE.format(src=self.src), "#pragma once", "",
             "#include <cstdint>", "#include <functional>", "#include <memory>",
             "#include <optional>", "#include <string>", "#include <string_view>",
             "#include <unordered_map>", "#include <utility>", "#include <vector>", "",
             '#include "kevda/framework/mvvm/async_call.h"',
             '#include "kevda/framework/mvvm/async_scope.h"',
             '#include "kevda/framework/mvvm/generic_error.h"',
             '#include "kevda/framework/mvvm/type_model.h"',
             f'#include "{self.header_path("records")}"']
        L += self.other_records_includes() + [""]
        if any(self.tm_registry_name(tm) or tm.get("lookup_name") for tm in self.type_models):
            L += ["namespace tv {", "",
                  "// The module runtime's lookup (its own header says more); declared here",
                  "// so that a client's Create() needs nothing else of the runtime.",
                  "kevda::TypeModel* TypeModelOf(std::string_view name);", "",
                  "}  // namespace tv", ""]
        L += [f"namespace {self.ns} {{", ""]
        for tm in self.type_models:
            stub = self.tm_stub(tm)
            methods = tm["methods_declared"]
            events = tm["events_declared"]
            sync = [m for m in methods if m["kind"] == "sync"]
            async_ = [m for m in methods if m["kind"] == "async"]
            L.append(f"class {stub} : public kevda::TypeModel {{")
            L.append(" public:")
            registry_name = self.tm_registry_name(tm)
            if registry_name:
                L += ["  // The row this stub belongs to: its implementations are bound under",
                      "  // this name (RegisterTypeModel<T>()).",
                      f"  using TypeModelRowStub = {stub};",
                      f"  static constexpr std::string_view kTypeModelName = {cpp_string(registry_name)};"]
            for m in methods:
                L.append(f"  static constexpr int kMethod{m['name']} = {m['id']};")
            for e in events:
                L.append(f"  static constexpr unsigned kEvent{e['name']} = {e['id']};")
            if methods or events:
                L.append("")
            for m in methods:
                L += emit_struct(f"{m['name']}Args", "kevda::TypedActionArgs", m["args_fields"], "  ")
                L += emit_struct(f"{m['name']}Result", "kevda::TypedActionResult",
                                 m["result_fields"], "  ")
            for e in events:
                L += emit_struct(e["name"], "kevda::TypedEvent", e["record_fields"], "  ")
            L += ["", f"  {stub}();", f"  ~{stub}() override;", "", " protected:",
                  "  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(",
                  "      int method_id, kevda::TypedActionArgs&& args) override;"]
            if async_:
                L += ["  void OnInvokeAsyncCall(int method_id,",
                      "                         kevda::TypedActionArgs&& args,",
                      "                         ResultCallback done,",
                      "                         std::shared_ptr<base::CancellationToken> token) override;"]
            for m in sync:
                L.append(f"  virtual {m['name']}Result OnInvokeCall{m['name']}({m['name']}Args&& args) = 0;")
            for m in async_:
                L.append(f"  virtual void OnInvokeAsyncCall{m['name']}(")
                L.append(f"      kevda::AsyncCall<{m['name']}Args, {m['name']}Result&&> call) = 0;")
            for e in events:
                if e.get("targeted"):
                    n, t = e["name"], e["target_cpp"]
                    L.append(f"  // Visits each target that has subscribers of {n}. A subscriber's")
                    L.append("  // target of another kind is skipped: it can be told nothing.")
                    L.append(f"  void ForEach{n}Targets(std::function<void(const {t}&)> visitor) {{")
                    L.append(f"    ForEachEventTargets(kEvent{n}, [&visitor](const kevda::EventTarget& target) {{")
                    L.append(f"      if (const {t}* typed = std::get_if<{t}>(&target))")
                    L.append("        visitor(*typed);")
                    L.append("    });")
                    L.append("  }")
                    L.append(f"  // Tells the subscribers of `target` a copy of `event`.")
                    L.append(f"  void Fire{n}(const {t}& target, const {n}& event) {{")
                    L.append(f"    FireEvent(kEvent{n}, kevda::EventTarget(target), std::make_unique<{n}>(event));")
                    L.append("  }")
            L += ["};", ""]
            # Client proxy.
            proxy = self.tm_proxy(tm)
            L += [f"// Typed calls into the model behind {stub}; `model` may be",
                  "// null (every call then answers nothing).",
                  f"class {proxy} {{", " public:",
                  f"  explicit {proxy}(kevda::TypeModel* model) : model_(model) {{}}", ""]
            registry_name = self.tm_registry_name(tm)
            if tm.get("unregistered") and tm.get("lookup_name"):
                lookup = cpp_string(tm["lookup_name"])
                L += [f"  // No registry row binds a model under {lookup}, so in this library",
                      "  // the lookup finds none and callers skip what they would have asked;",
                      "  // the lookup is made all the same, so that a model provided under",
                      "  // that name is met as its callers expect.",
                      f"  static std::optional<{proxy}> Create() {{",
                      f"    kevda::TypeModel* model = ::tv::TypeModelOf({lookup});",
                      f"    if (!model)", "      return std::nullopt;",
                      f"    return {proxy}(model);", "  }", ""]
            elif tm.get("unregistered"):
                L += ["  // No registry row binds a model of this interface: callers find none",
                      "  // and skip what they would have asked of it.",
                      f"  static std::optional<{proxy}> Create() {{ return std::nullopt; }}", ""]
            if registry_name:
                L += [f"  // The model bound under {cpp_string(registry_name)}; empty while that row is",
                      "  // unbound or outside the module runtime's life. Test it before every",
                      "  // use: the model is not owned and lives only as long as the runtime.",
                      f"  static std::optional<{proxy}> Create() {{",
                      f"    kevda::TypeModel* model = ::tv::TypeModelOf({cpp_string(registry_name)});",
                      f"    if (!model)", "      return std::nullopt;",
                      f"    return {proxy}(model);", "  }", ""]
            for m in sync:
                n = m["name"]
                L.append(f"  // Null when there is no model or it did not answer.")
                L.append(f"  std::unique_ptr<{stub}::{n}Result> {n}({stub}::{n}Args args) const;")
            for m in async_:
                n = m["name"]
                L.append(f"  // A job held by `scope`; null when there is no model.")
                L.append(f"  std::shared_ptr<kevda::AsyncJob<{stub}::{n}Result, kevda::GenericError>> {n}(")
                L.append(f"      kevda::AsyncScope& scope, {stub}::{n}Args args) const;")
            for e in events:
                n = e["name"]
                target = "kevda::EventTarget target, " if e.get("targeted") else ""
                L.append(f"  // Ends with `scope`; null when there is no model.")
                L.append(f"  std::shared_ptr<kevda::Subscription> Subscribe{n}(")
                L.append(f"      kevda::AsyncScope& scope, {target}std::function<void(const {stub}::{n}&)> callback) const;")
            L += ["", " private:", "  kevda::TypeModel* model_;", "};", ""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"

    def tm_registry_name(self, tm):
        return self.model.type_model_names.get(f"tv::{self.area.name}::{self.tm_stub(tm)}")

    def type_models_cc(self):
        L = [GENERATED_NOTE.format(src=self.src),
             f'#include "{self.header_path("type_models")}"', "",
             "#include <string_view>", "#include <utility>", "",
             '#include "base/log/log_writer.h"', "", f"namespace {self.ns} {{", ""]
        if any(tm["methods_declared"] for tm in self.type_models):
            L += ["namespace {", "",
                  "// A caller handed a record of another method: answered like a call the",
                  "// model does not take, never by an exception.",
                  "[[maybe_unused]] void LogForeignArguments(std::string_view model, int method_id) {",
                  '  KLOG(1) << "argument record of another type: model = " << model',
                  '          << ", method_id = " << method_id;', "}", "",
                  "}  // namespace", ""]
        for tm in self.type_models:
            stub = self.tm_stub(tm)
            proxy = self.tm_proxy(tm)
            methods = tm["methods_declared"]
            sync = [m for m in methods if m["kind"] == "sync"]
            async_ = [m for m in methods if m["kind"] == "async"]
            L += [f"{stub}::{stub}() = default;", f"{stub}::~{stub}() = default;", ""]
            L += [f"std::unique_ptr<kevda::TypedActionResult> {stub}::OnInvokeCall(",
                  "    int method_id, kevda::TypedActionArgs&& args) {"]
            if sync:
                L.append("  switch (method_id) {")
                for m in sync:
                    n = m["name"]
                    L += [f"    case kMethod{n}: {{",
                          f"      auto* typed = dynamic_cast<{n}Args*>(&args);",
                          "      if (!typed) {",
                          "        LogForeignArguments(type(), method_id);",
                          "        return nullptr;",
                          "      }",
                          f"      return std::make_unique<{n}Result>(OnInvokeCall{n}(std::move(*typed)));",
                          "    }"]
                L += ["    default:", "      return nullptr;", "  }"]
            else:
                L += ["  (void)method_id;", "  (void)args;", "  return nullptr;"]
            L += ["}", ""]
            if async_:
                L += [f"void {stub}::OnInvokeAsyncCall(int method_id,",
                      "                                 kevda::TypedActionArgs&& args,",
                      "                                 ResultCallback done,",
                      "                                 std::shared_ptr<base::CancellationToken> token) {",
                      "  switch (method_id) {"]
                for m in async_:
                    n = m["name"]
                    L += [f"    case kMethod{n}: {{",
                          f"      auto* typed = dynamic_cast<{n}Args*>(&args);",
                          "      if (!typed) {",
                          "        LogForeignArguments(type(), method_id);",
                          "        if (done)",
                          "          done(nullptr);",
                          "        return;",
                          "      }",
                          f"      {n}Args moved(std::move(*typed));",
                          f"      std::function<void({n}Result&&)> completion =",
                          f"          [done = std::move(done)]({n}Result&& result) {{",
                          f"            done(std::make_unique<{n}Result>(std::move(result)));",
                          "          };",
                          f"      OnInvokeAsyncCall{n}(kevda::AsyncCall<{n}Args, {n}Result&&>{{",
                          "          std::move(moved), std::move(completion), std::move(token)});",
                          "      return;",
                          "    }"]
                L += ["    default:",
                      "      // Not an asynchronous method: the completion goes uncalled.",
                      "      return;", "  }", "}", ""]
            for m in sync:
                n = m["name"]
                L += [f"std::unique_ptr<{stub}::{n}Result> {proxy}::{n}({stub}::{n}Args args) const {{",
                      "  if (!model_)", "    return nullptr;",
                      f"  std::unique_ptr<kevda::TypedActionResult> result =",
                      f"      model_->Call({stub}::kMethod{n}, std::move(args));",
                      f"  auto* typed = dynamic_cast<{stub}::{n}Result*>(result.get());",
                      "  if (!typed)", "    return nullptr;",
                      "  result.release();",
                      f"  return std::unique_ptr<{stub}::{n}Result>(typed);", "}", ""]
            for m in async_:
                n = m["name"]
                L += [f"std::shared_ptr<kevda::AsyncJob<{stub}::{n}Result, kevda::GenericError>> {proxy}::{n}(",
                      f"    kevda::AsyncScope& scope, {stub}::{n}Args args) const {{",
                      "  if (!model_)", "    return nullptr;",
                      f"  return model_->AsyncCall<{stub}::{n}Result>(scope, {stub}::kMethod{n}, std::move(args));",
                      "}", ""]
            for e in tm["events_declared"]:
                n = e["name"]
                target = "kevda::EventTarget target, " if e.get("targeted") else ""
                moved = "std::move(target), " if e.get("targeted") else ""
                L += [f"std::shared_ptr<kevda::Subscription> {proxy}::Subscribe{n}(",
                      f"    kevda::AsyncScope& scope, {target}std::function<void(const {stub}::{n}&)> callback) const {{",
                      "  if (!model_)", "    return nullptr;",
                      f"  return model_->Subscribe<{stub}::{n}>(scope, {stub}::kEvent{n}, {moved}std::move(callback));",
                      "}", ""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"
