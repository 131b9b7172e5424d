"""The model generator's interface ids and golden test of one area: the
ids file checked against the table, and the test that pins the numbering
and the defaults."""

from model_tables import (GENERATED_NOTE, camel, check_keys, check_value, cpp_string,
                          fail, get)


class AreaGoldenTest:
    """The interface ids and golden test of an area: a part of AreaGen (area_output.py)."""

    # -- interface ids
    def interfaces(self):
        """(section, class, [(list key, constant prefix, items)]) for every
        numbered interface of the area."""
        out = []
        for tm in self.type_models:
            out.append(("type_models", tm["name"], self.tm_stub(tm),
                        [("methods", "kMethod", tm["methods_declared"]),
                         ("events", "kEvent", tm["events_declared"])]))
        for ch in self.channels:
            out.append(("platform_channels", ch["name"], f"{ch['name']}PlatformChannelStub",
                        [("methods", "kMethod", ch["methods_declared"]),
                         ("events", "kEvent", ch["events_declared"])]))
        for vm in self.view_models + self.wrapper_only:
            out.append(("view_models", vm["name"], self.vm_stub(vm),
                        [("states", "kState", vm["states_declared"]),
                         ("actions", "kAction", vm["actions_declared"])]))
        return out

    def check_ids_file(self, ids, src):
        """The ids file lists every numbered name of the table, and nothing
        else; its numbers are compared by the golden test, not here."""
        self.ids = ids
        if ids is None:
            if self.interfaces():
                fail(self.src, f"no {src}: the ids that clients rely on are written there "
                               "as the interface gives them")
            return
        check_keys(ids, {"type_models", "view_models", "platform_channels", "comment"}, src)
        for section in ("type_models", "view_models", "platform_channels"):
            get(ids, section, "object", src, required=False)
        listed = {(sec, name) for sec, name, _, _ in self.interfaces()}
        for section in ("type_models", "view_models", "platform_channels"):
            for name in ids.get(section, {}):
                if (section, name) not in listed:
                    fail(f"{src}: {section}", f"{name} is not in {self.src}")
        for section, name, _, groups in self.interfaces():
            w = f"{src}: {section}: {name}"
            entry = get(ids.get(section, {}), name, "object", f"{src}: {section}")
            check_keys(entry, {key for key, _, _ in groups} | {"comment"}, w)
            for key, _, items in groups:
                table = get(entry, key, "object", w, required=bool(items), default={})
                names = {item["name"] for item in items}
                for listed_name, number in table.items():
                    if listed_name not in names:
                        fail(f"{w}: {key}", f"{listed_name} is not declared in {self.src}")
                    check_value(number, "int", f"{w}: {key}", listed_name)
                for item in items:
                    if item["name"] not in table:
                        fail(f"{w}: {key}", f"{item['name']} has no id here")

    def ids_test(self, suite):
        if not self.ids:
            return []
        L = ["// The ids as the interface gives them (written apart from the table), against",
             "// the constants generated from the table's declaration order.",
             f"TEST({suite}, ConstantsAreTheInterfaceIds) {{"]
        for section, name, cls, groups in self.interfaces():
            entry = self.ids[section][name]
            for key, prefix, items in groups:
                for item in items:
                    constant = camel(item["name"]) if key == "states" else item["name"]
                    number = entry[key][item["name"]]
                    suffix = "u" if (section, key) == ("type_models", "events") else ""
                    L.append(f"  EXPECT_EQ({self.ns}::{cls}::{prefix}{constant}, {number}{suffix});")
        L += ["}", ""]
        return L

    # -- golden test
    def golden_test(self):
        suite = f"{self.area.name}GeneratedGolden"
        L = [GENERATED_NOTE.format(src=self.src),
             "// Pins the numbering, the defaults and the dispatch of the generated",
             "// code of one table, so that a change of the table or the generator",
             "// shows up here.", "",
             "#include <memory>", "#include <string>", "#include <string_view>",
             "#include <type_traits>", "#include <vector>", "", "#include <gtest/gtest.h>", "",
             f'#include "{self.header_path("records")}"',
             f'#include "{self.header_path("platform_channels")}"',
             f'#include "{self.header_path("type_models")}"',
             f'#include "{self.header_path("view_models")}"', "",
             "namespace {", ""]
        L += self.ids_test(suite)
        ties = []
        for tm in self.type_models:
            registry_name = self.tm_registry_name(tm)
            if registry_name:
                ties.append(f"  EXPECT_EQ({self.ns}::{self.tm_stub(tm)}::kTypeModelName, "
                            f"std::string_view({cpp_string(registry_name)}));")
        for vm in self.view_models:
            ties.append(f"  EXPECT_EQ({self.ns}::{self.vm_stub(vm)}::kViewModelTypeId, "
                        f"{vm['type_id']});")
        for tm in self.type_models:
            if tm.get("unregistered"):
                ties.append(f"  // {self.tm_stub(tm)} has no row: nothing can be found under it.")
                ties.append(f"  EXPECT_FALSE({self.ns}::{self.tm_proxy(tm)}::Create().has_value());")
        if ties:
            L += [f"TEST({suite}, StubsCarryTheKeysOfTheirRows) {{"] + ties + ["}", ""]

        def field_checks(obj, fields):
            out = []
            for f in fields:
                t = f.type
                if t.kind in ("list", "map"):
                    out.append(f"  EXPECT_TRUE({obj}.{f.name}.empty());")
                elif t.kind == "record":
                    continue
                elif t.kind == "primitive" and t.name == "string":
                    out.append(f"  EXPECT_EQ({obj}.{f.name}, std::string({f.init or chr(34)*2}));")
                elif t.kind == "primitive" and t.name in ("double", "float"):
                    out.append(f"  EXPECT_EQ({obj}.{f.name}, {f.init});")
                else:
                    out.append(f"  EXPECT_EQ({obj}.{f.name}, static_cast<{t.cpp()}>({f.init}));")
                if f.enum:
                    out.append(f"  static_assert(std::is_same_v<decltype({obj}.{f.name}), {t.cpp()}>,")
                    out.append(f'                \"{f.name} keeps the width of its table\");')
            return out

        if self.records:
            L.append(f"TEST({suite}, RecordsStartWithTheirDefaults) {{")
            for name, fields in self.records:
                var = "r_" + name
                L.append(f"  const {self.ns}::{name} {var};")
                L += field_checks(var, fields)
            L += ["}", ""]

        for tm in self.type_models:
            stub = self.tm_stub(tm)
            qual = f"{self.ns}::{stub}"
            methods = tm["methods_declared"]
            sync = [m for m in methods if m["kind"] == "sync"]
            async_ = [m for m in methods if m["kind"] == "async"]
            fake = f"Fake{stub}"
            L += [f"// Records which operation ran; completes asynchronous calls at once.",
                  f"class {fake} : public {qual} {{", " public:", "  std::vector<int> ran;", "",
                  " protected:"]
            for m in sync:
                n = m["name"]
                L += [f"  {n}Result OnInvokeCall{n}({n}Args&&) override {{",
                      f"    ran.push_back({m['id']});", f"    return {n}Result();", "  }"]
            for m in async_:
                n = m["name"]
                L += [f"  void OnInvokeAsyncCall{n}(kevda::AsyncCall<{n}Args, {n}Result&&> call) override {{",
                      f"    ran.push_back({m['id']});", f"    call.callback({n}Result());", "  }"]
            L += ["};", ""]
            L.append(f"TEST({suite}, {stub}DispatchesEveryMethodByItsId) {{")
            L.append(f"  auto model = std::make_shared<{fake}>();")
            for m in methods:
                n = m["name"]
                L.append(f"  {{  // {n}, id {m['id']}")
                if m["kind"] == "sync":
                    L += [f"    auto result = model->Call({m['id']}, {qual}::{n}Args());",
                          f"    EXPECT_NE(dynamic_cast<{qual}::{n}Result*>(result.get()), nullptr);",
                          "    int completions = 0;",
                          f"    model->AsyncCall({m['id']}, {qual}::{n}Args(),",
                          "        [&](std::unique_ptr<kevda::TypedActionResult>) { ++completions; }, nullptr);",
                          "    EXPECT_EQ(completions, 0);",
                          "    // A record of another method is refused, not thrown at the caller.",
                          f"    EXPECT_FALSE(model->Call({m['id']}, kevda::TypedActionArgs()));"]
                else:
                    L += [f"    EXPECT_FALSE(model->Call({m['id']}, {qual}::{n}Args()));",
                          "    bool typed = false;",
                          f"    model->AsyncCall({m['id']}, {qual}::{n}Args(),",
                          "        [&](std::unique_ptr<kevda::TypedActionResult> result) {",
                          f"          typed = dynamic_cast<{qual}::{n}Result*>(result.get()) != nullptr;",
                          "        }, nullptr);",
                          "    EXPECT_TRUE(typed);",
                          "    // A record of another method is refused at once with no result.",
                          "    int refusals = 0;",
                          f"    model->AsyncCall({m['id']}, kevda::TypedActionArgs(),",
                          "        [&](std::unique_ptr<kevda::TypedActionResult> result) {",
                          "          refusals += result == nullptr;",
                          "        }, nullptr);",
                          "    EXPECT_EQ(refusals, 1);"]
                L.append("  }")
            n_methods = len(tm.get("methods", []))  # holes included
            for hole in (m for m in tm.get("methods", []) if "unused" in m):
                L.append(f"  EXPECT_FALSE(model->Call({hole['id']}, kevda::TypedActionArgs()));")
            L += [f"  EXPECT_FALSE(model->Call({n_methods}, kevda::TypedActionArgs()));",
                  "  EXPECT_FALSE(model->Call(-1, kevda::TypedActionArgs()));",
                  "  std::vector<int> expected;"]
            for m in methods:
                L.append(f"  expected.push_back({m['id']});")
            L += ["  EXPECT_EQ(model->ran, expected);", "}", ""]
            if methods or any(m["result_fields"] for m in methods):
                L.append(f"TEST({suite}, {stub}RecordsStartWithTheirDefaults) {{")
                for m in methods:
                    for kind, fields in (("Args", m["args_fields"]), ("Result", m["result_fields"])):
                        var = f"{m['name'].lower()}_{kind.lower()}"
                        L.append(f"  const {qual}::{m['name']}{kind} {var};")
                        L += field_checks(var, fields)
                for e in tm["events_declared"]:
                    var = "event_" + e["name"]
                    L.append(f"  const {qual}::{e['name']} {var};")
                    L += field_checks(var, e["record_fields"])
                L += ["}", ""]

        for vm in self.view_models:
            stub = self.vm_stub(vm)
            qual = f"{self.ns}::{stub}"
            fake = f"Fake{stub}"
            actions = vm["actions_declared"]
            states = vm["states_declared"]
            L += [f"class {fake} : public {qual} {{", " public:", "  std::vector<int> handled;",
                  "  using kevda::ViewModel::GetTypedState;", f"  using {qual}::OnHandle;", "",
                  " protected:"]
            for a in actions:
                L += [f"  void Handle{a['name']}({a['name']}Args&&) override {{ handled.push_back({a['id']}); }}"]
            L += ["};", ""]
            L.append(f"TEST({suite}, {stub}StatesHoldTheirInitialValues) {{")
            L.append(f"  auto vm = std::make_shared<{fake}>();")
            for s in states:
                t = s["t"]
                cpp = t.cpp(False)
                L.append(f"  EXPECT_EQ({qual}::kState{camel(s['name'])}, {s['id']});")
                L.append(f"  ASSERT_NE(vm->GetTypedState<{cpp}>({s['id']}), nullptr);")
                if t.kind != "record":
                    L.append(f"  EXPECT_EQ(vm->GetTypedState<{cpp}>({s['id']})->GetValue(), {s['init_expr']});")
            L += ["}", ""]
            L.append(f"TEST({suite}, {stub}DispatchesEveryActionByItsId) {{")
            L.append(f"  auto vm = std::make_shared<{fake}>();")
            L.append("  std::vector<int> expected;")
            for a in actions:
                L.append(f"  EXPECT_EQ({qual}::kAction{a['name']}, {a['id']});")
                L.append(f"  EXPECT_TRUE(vm->OnHandle({a['id']}, {qual}::{a['name']}Args()));")
                L.append(f"  EXPECT_FALSE(vm->OnHandle({a['id']}, kevda::TypedActionArgs()));")
                L.append(f"  expected.push_back({a['id']});")
            for hole in (a for a in vm.get("actions", []) if "unused" in a):
                L.append(f"  EXPECT_FALSE(vm->OnHandle({hole['id']}, kevda::TypedActionArgs()));")
            L += [f"  EXPECT_FALSE(vm->OnHandle({len(vm.get('actions', []))}, kevda::TypedActionArgs()));",
                  "  EXPECT_FALSE(vm->OnHandle(-1, kevda::TypedActionArgs()));",
                  "  EXPECT_EQ(vm->handled, expected);", "}", ""]
        L.append("}  // namespace")
        return "\n".join(L) + "\n"
