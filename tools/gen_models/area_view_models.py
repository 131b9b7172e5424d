"""The model generator's view models of one area: their stubs, states and
dispatch, and the state classes of the area's state value types."""

from model_tables import GENERATED_NOTE, PRIMITIVE_STATE_CPP, camel, emit_struct


class AreaViewModels:
    """The view models of an area: a part of AreaGen (area_output.py)."""

    # -- view models
    def state_types(self):
        """Distinct state value types of the area, as C++ types, in order."""
        seen = []
        for vm in self.view_models:
            for s in vm["states_declared"]:
                cpp = s["t"].cpp(False)
                if cpp not in seen:
                    seen.append(cpp)
        return seen

    def view_models_h(self):
        L = [GENERATED_NOTE.format(src=self.src), "#pragma once", "",
             "#include <cstdint>", "#include <string>", "#include <unordered_map>",
             "#include <vector>", "",
             '#include "kevda/framework/mvvm/state.h"',
             '#include "kevda/framework/mvvm/view_model.h"',
             f'#include "{self.header_path("records")}"']
        L += self.other_records_includes() + [""]
        L.insert(L.index('#include "kevda/framework/mvvm/view_model.h"') + 1,
                 '#include "quenmark/generated/common_states.h"')
        types = [t for t in self.state_types() if t not in PRIMITIVE_STATE_CPP]
        if types:
            L.append("// Instantiated once, in the states file of one area.")
            L.append("namespace kevda {")
            for cpp in types:
                for cls in ("MutableStateImpl", "State", "MutableState"):
                    L.append(f"extern template class {cls}<{cpp}>;")
            L += ["}  // namespace kevda", ""]
        L += [f"namespace {self.ns} {{", ""]
        for vm in self.view_models:
            stub = self.vm_stub(vm)
            L += [f"// View-model type {vm['type_id']}.",
                  f"class {stub} : public kevda::ViewModel {{", " public:",
                  "  // The row this stub belongs to: its implementations are bound under",
                  "  // this type id (RegisterViewModel<T>()).",
                  f"  using ViewModelRowStub = {stub};",
                  f"  static constexpr int32_t kViewModelTypeId = {vm['type_id']};"]
            for s in vm["states_declared"]:
                L.append(f"  static constexpr int32_t kState{camel(s['name'])} = {s['id']};")
            for a in vm["actions_declared"]:
                L.append(f"  static constexpr int32_t kAction{a['name']} = {a['id']};")
            L.append("")
            for a in vm["actions_declared"]:
                L += emit_struct(f"{a['name']}Args", "kevda::TypedActionArgs", a["args_fields"], "  ")
            L += ["", f"  {stub}();", f"  ~{stub}() override;", "", " protected:",
                  "  bool OnHandle(int32_t action_id, kevda::TypedActionArgs&& args) override;"]
            for a in vm["actions_declared"]:
                L.append(f"  virtual void Handle{a['name']}({a['name']}Args&& args) = 0;")
            if vm["states_declared"]:
                L.append("")
                L.append("  // Owned by the view model; valid for its whole life.")
            for s in vm["states_declared"]:
                L.append(f"  kevda::MutableState<{s['t'].cpp(False)}>* {s['name']}_ = nullptr;")
            L += ["};", ""]
        for vm in self.wrapper_only:
            stub = self.vm_stub(vm)
            L += [f"// View-model type {vm['type_id']}: a JSON adapter with no view model behind it.",
                  "// Only its numbering and its argument records are generated.",
                  f"class {stub} {{", " public:"]
            for s in vm["states_declared"]:
                L.append(f"  static constexpr int32_t kState{camel(s['name'])} = {s['id']};")
            for a in vm["actions_declared"]:
                L.append(f"  static constexpr int32_t kAction{a['name']} = {a['id']};")
            L.append("")
            for a in vm["actions_declared"]:
                L += emit_struct(f"{a['name']}Args", "kevda::TypedActionArgs", a["args_fields"], "  ")
            L += ["", f"  {stub}() = delete;", "};", ""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"

    def view_models_cc(self):
        L = [GENERATED_NOTE.format(src=self.src),
             f'#include "{self.header_path("view_models")}"', "",
             "#include <utility>", "", '#include "base/log/log_writer.h"', "",
             f"namespace {self.ns} {{", ""]
        for vm in self.view_models:
            stub = self.vm_stub(vm)
            L.append(f"{stub}::{stub}() {{")
            for s in vm["states_declared"]:
                L.append(f"  {s['name']}_ = CreateTypedState<{s['t'].cpp(False)}>(")
                L.append(f"      kState{camel(s['name'])}, {s['init_expr']});")
            L += ["}", "", f"{stub}::~{stub}() = default;", "",
                  f"bool {stub}::OnHandle(int32_t action_id, kevda::TypedActionArgs&& args) {{"]
            actions = vm["actions_declared"]
            if actions:
                L.append("  switch (action_id) {")
                for a in actions:
                    n = a["name"]
                    L += [f"    case kAction{n}: {{",
                          f"      auto* typed = dynamic_cast<{n}Args*>(&args);",
                          "      if (!typed) {",
                          '        KLOG(1) << "argument record of another type: view model type = "',
                          '                << type() << ", action_id = " << action_id;',
                          "        return false;",
                          "      }",
                          f"      Handle{n}(std::move(*typed));",
                          "      return true;", "    }"]
                L += ["    default:", "      return false;", "  }"]
            else:
                L += ["  (void)action_id;", "  (void)args;", "  return false;"]
            L += ["}", ""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"

    def states_cc(self):
        L = [GENERATED_NOTE.format(src=self.src),
             f'#include "{self.header_path("view_models")}"', "", "namespace kevda {"]
        for cpp in self.state_types():
            if cpp in PRIMITIVE_STATE_CPP or self.model.state_owner.get(cpp) != self.area.name:
                continue
            for cls in ("MutableStateImpl", "State", "MutableState"):
                L.append(f"template class {cls}<{cpp}>;")
        L.append("}  // namespace kevda")
        return "\n".join(L) + "\n"
