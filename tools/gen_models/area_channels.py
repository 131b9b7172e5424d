"""The model generator's platform channels of one area: their header and
their clients, event firers and factories."""

from model_tables import GENERATED_NOTE, cpp_string, emit_struct


class AreaChannels:
    """The platform channels of an area: a part of AreaGen (area_output.py)."""

    # -- platform channels
    def platform_channels_h(self):
        L = [GENERATED_NOTE.format(src=self.src), "#pragma once", "",
             "#include <cstdint>", "#include <functional>", "#include <memory>",
             "#include <string>", "#include <unordered_map>", "#include <vector>", "",
             '#include "kevda/framework/mvvm/async_scope.h"',
             '#include "kevda/framework/mvvm/generic_error.h"',
             '#include "kevda/framework/mvvm/platform_channel.h"',
             '#include "kevda/framework/mvvm/result.h"',
             f'#include "{self.header_path("records")}"']
        L += self.other_records_includes() + ["", f"namespace {self.ns} {{", ""]
        for ch in self.channels:
            client = f"{ch['name']}PlatformChannelStub"
            impl = f"{ch['name']}PlatformChannelImplStub"
            methods = ch["methods_declared"]
            events = ch["events_declared"]
            L += [f"// The client side of the platform channel {cpp_string(ch['channel'])}: typed calls",
                  "// and event subscriptions. Without an implementation of the channel every",
                  "// call answers the framework's not-implemented error.",
                  f"class {client} : public kevda::PlatformChannel {{", " public:",
                  f"  static constexpr char kChannelName[] = {cpp_string(ch['channel'])};"]
            for m in methods:
                L.append(f"  static constexpr int kMethod{m['name']} = {m['id']};")
            for e in events:
                L.append(f"  static constexpr int kEvent{e['name']} = {e['id']};")
            L.append("")
            for m in methods:
                L += emit_struct(f"{m['name']}Args", "kevda::TypedActionArgs", m["args_fields"], "  ")
                L += emit_struct(f"{m['name']}Result", "kevda::TypedActionResult",
                                 m["result_fields"], "  ")
            for e in events:
                L += emit_struct(e["name"], "kevda::TypedEvent", e["record_fields"], "  ")
                if "args_record" in e:
                    L += emit_struct(e["args_record"], "kevda::TypedActionArgs", e["args_fields"], "  ")
            L += ["", f"  {client}();", f"  ~{client}() override;", ""]
            for m in methods:
                n = m["name"]
                if m["kind"] == "sync":
                    L.append(f"  kevda::Result<{n}Result, kevda::GenericError> {n}(")
                    L.append(f"      const kevda::ViewContext& context, {n}Args args);")
                else:
                    L.append(f"  // `done` runs once with the answer, unless `token` is cancelled or the")
                    L.append("  // channel goes first.")
                    L.append(f"  void {n}(const kevda::ViewContext& context,")
                    L.append(f"      {n}Args args,")
                    L.append(f"      std::function<void(kevda::Result<{n}Result, kevda::GenericError>)> done,")
                    L.append("      std::shared_ptr<base::CancellationToken> token);")
            for e in events:
                n = e["name"]
                args = f"      {e['args_record']} args,\n" if "args_record" in e else ""
                L.append(f"  // For as long as `scope` lives.")
                L.append(f"  std::shared_ptr<kevda::Subscription> Subscribe{n}(kevda::AsyncScope& scope,")
                L.append(f"      const kevda::ViewContext& context,")
                if args:
                    L.append(args.rstrip("\n"))
                L.append(f"      std::function<void(const {n}&)> callback);")
            L += ["};", ""]
            # Host side.
            L += [f"// The host side of {cpp_string(ch['channel'])}: turns numbered calls into the typed",
                  "// operations below. A call with an unknown id, or whose arguments are not",
                  "// the method's record, answers the channel error (code -1) or no token.",
                  f"class {impl} : public kevda::PlatformChannelImplBase {{", " public:",
                  f"  using Client = {client};", "",
                  "  kevda::MethodResult OnInvokeMethod(const kevda::ViewContext& context,",
                  "                                     int method,",
                  "                                     std::unique_ptr<kevda::TypedActionArgs> args) override;",
                  "  std::shared_ptr<base::CancellationToken> OnInvokeMethodAsync(",
                  "      const kevda::ViewContext& context,",
                  "      int method,",
                  "      std::unique_ptr<kevda::TypedActionArgs> args,",
                  "      kevda::MethodResultFunction result) override;",
                  "  std::shared_ptr<base::CancellationToken> OnSubscribe(",
                  "      const kevda::ViewContext& context,",
                  "      int event,",
                  "      std::unique_ptr<kevda::TypedActionArgs> args,",
                  "      int64_t subscription_id) override;", "", " protected:"]
            for m in methods:
                n = m["name"]
                params = "".join(f", {f.type.cpp()} {f.name}" for f in m["args_fields"])
                if m["kind"] == "sync":
                    L.append(f"  virtual kevda::Result<Client::{n}Result, kevda::GenericError> OnInvoke{n}(")
                    L.append(f"      const kevda::ViewContext& context{params}) = 0;")
                else:
                    L.append(f"  virtual std::shared_ptr<base::CancellationToken> OnInvokeAsync{n}(")
                    L.append(f"      const kevda::ViewContext& context{params},")
                    L.append("      kevda::MethodResultFunction result) = 0;")
            for e in events:
                n = e["name"]
                params = "".join(f", {f.type.cpp()} {f.name}" for f in e.get("args_fields", []))
                L.append(f"  // The default gives a token whose cancel does nothing and fires nothing.")
                L.append(f"  virtual std::shared_ptr<base::CancellationToken> OnSubscribe{n}(")
                L.append(f"      const kevda::ViewContext& context, int64_t subscription_id{params});")
            L += ["};", ""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"

    def platform_channels_cc(self):
        L = [GENERATED_NOTE.format(src=self.src),
             f'#include "{self.header_path("platform_channels")}"', "",
             "#include <utility>", "", f"namespace {self.ns} {{", ""]
        if self.channels:
            L += ["namespace {", "",
                  "kevda::GenericError ChannelError() {",
                  "  kevda::GenericError error;",
                  "  error.code = -1;",
                  "  return error;", "}", "",
                  "kevda::GenericError UnexpectedResultError() {",
                  "  kevda::GenericError error;",
                  "  error.code = kevda::GenericError::kUnknown;",
                  '  error.message = "unexpected result record";',
                  "  return error;", "}", "",
                  "template <typename R>",
                  "kevda::MethodResult ToMethodResult(kevda::Result<R, kevda::GenericError>&& typed) {",
                  "  if (!typed)",
                  "    return std::move(typed).error();",
                  "  return std::unique_ptr<kevda::TypedActionResult>(",
                  "      std::make_unique<R>(std::move(typed).value()));", "}", "",
                  "}  // namespace", ""]
        for ch in self.channels:
            client = f"{ch['name']}PlatformChannelStub"
            impl = f"{ch['name']}PlatformChannelImplStub"
            methods = ch["methods_declared"]
            events = ch["events_declared"]
            L += [f"{client}::{client}() : kevda::PlatformChannel(kChannelName) {{}}",
                  f"{client}::~{client}() = default;", ""]
            for m in methods:
                n = m["name"]
                if m["kind"] == "sync":
                    L += [f"kevda::Result<{client}::{n}Result, kevda::GenericError> {client}::{n}(",
                          f"    const kevda::ViewContext& context, {n}Args args) {{",
                          f"  kevda::MethodResult result = InvokeMethod(",
                          f"      context, kMethod{n}, std::make_unique<{n}Args>(std::move(args)));",
                          "  if (!result)",
                          "    return std::move(result).error();",
                          f"  auto* typed = dynamic_cast<{n}Result*>(result.value().get());",
                          "  if (!typed)",
                          "    return UnexpectedResultError();",
                          f"  return {n}Result(std::move(*typed));", "}", ""]
                else:
                    L += [f"void {client}::{n}(const kevda::ViewContext& context,",
                          f"    {n}Args args,",
                          f"    std::function<void(kevda::Result<{n}Result, kevda::GenericError>)> done,",
                          "    std::shared_ptr<base::CancellationToken> token) {",
                          f"  InvokeMethodAsync(context, kMethod{n}, std::make_unique<{n}Args>(std::move(args)),",
                          "      [done = std::move(done)](std::unique_ptr<kevda::TypedActionResult> result,",
                          "                               kevda::GenericError* error) {",
                          "        if (!done)", "          return;",
                          "        if (error) {", "          done(*error);", "          return;", "        }",
                          f"        auto* typed = dynamic_cast<{n}Result*>(result.get());",
                          "        if (!typed) {", "          done(UnexpectedResultError());",
                          "          return;", "        }",
                          f"        done({n}Result(std::move(*typed)));",
                          "      },", "      std::move(token));", "}", ""]
            for e in events:
                n = e["name"]
                has_args = "args_record" in e
                L += [f"std::shared_ptr<kevda::Subscription> {client}::Subscribe{n}(kevda::AsyncScope& scope,",
                      "    const kevda::ViewContext& context,"]
                if has_args:
                    L.append(f"    {e['args_record']} args,")
                L += [f"    std::function<void(const {n}&)> callback) {{",
                      f"  return Subscribe<{n}>(scope, context, kEvent{n},",
                      (f"                       std::make_unique<{e['args_record']}>(std::move(args)),"
                       if has_args else "                       nullptr,"),
                      "                       std::move(callback));", "}", ""]
            # Host side.
            sync = [m for m in methods if m["kind"] == "sync"]
            async_ = [m for m in methods if m["kind"] == "async"]
            L += [f"kevda::MethodResult {impl}::OnInvokeMethod(const kevda::ViewContext& context,",
                  "                                          int method,",
                  "                                          std::unique_ptr<kevda::TypedActionArgs> args) {"]
            if sync:
                L.append("  switch (method) {")
                for m in sync:
                    n = m["name"]
                    fields = "".join(f", typed->{f.name}" for f in m["args_fields"])
                    L += [f"    case Client::kMethod{n}: {{",
                          f"      auto* typed = dynamic_cast<Client::{n}Args*>(args.get());",
                          "      if (!typed)", "        break;",
                          f"      return ToMethodResult(OnInvoke{n}(context{fields}));", "    }"]
                L += ["    default:", "      break;", "  }"]
            else:
                L += ["  (void)context;", "  (void)method;", "  (void)args;"]
            L += ["  return ChannelError();", "}", ""]
            L += [f"std::shared_ptr<base::CancellationToken> {impl}::OnInvokeMethodAsync(",
                  "    const kevda::ViewContext& context,", "    int method,",
                  "    std::unique_ptr<kevda::TypedActionArgs> args,",
                  "    kevda::MethodResultFunction result) {"]
            if async_:
                L.append("  switch (method) {")
                for m in async_:
                    n = m["name"]
                    fields = "".join(f", typed->{f.name}" for f in m["args_fields"])
                    L += [f"    case Client::kMethod{n}: {{",
                          f"      auto* typed = dynamic_cast<Client::{n}Args*>(args.get());",
                          "      if (!typed)", "        return nullptr;",
                          f"      return OnInvokeAsync{n}(context{fields}, result);", "    }"]
                L += ["    default:", "      return nullptr;", "  }"]
            else:
                L += ["  (void)context;", "  (void)method;", "  (void)args;", "  (void)result;",
                      "  return nullptr;"]
            L += ["}", ""]
            L += [f"std::shared_ptr<base::CancellationToken> {impl}::OnSubscribe(",
                  "    const kevda::ViewContext& context,", "    int event,",
                  "    std::unique_ptr<kevda::TypedActionArgs> args,",
                  "    int64_t subscription_id) {"]
            if events:
                L.append("  switch (event) {")
                for e in events:
                    n = e["name"]
                    L.append(f"    case Client::kEvent{n}: {{")
                    if "args_record" in e:
                        r = e["args_record"]
                        fields = "".join(f", typed.{f.name}" for f in e["args_fields"])
                        L += ["      // No arguments: the subscription shared by every subscriber.",
                              f"      Client::{r} shared;",
                              f"      auto* given = dynamic_cast<Client::{r}*>(args.get());",
                              "      if (args && !given)", "        return nullptr;",
                              f"      const Client::{r}& typed = given ? *given : shared;",
                              f"      return OnSubscribe{n}(context, subscription_id{fields});"]
                    else:
                        L.append(f"      return OnSubscribe{n}(context, subscription_id);")
                    L.append("    }")
                L += ["    default:", "      return nullptr;", "  }"]
            else:
                L += ["  (void)context;", "  (void)event;", "  (void)args;", "  (void)subscription_id;",
                      "  return nullptr;"]
            L += ["}", ""]
            for e in events:
                n = e["name"]
                params = "".join(f", {f.type.cpp()}" for f in e.get("args_fields", []))
                L += [f"std::shared_ptr<base::CancellationToken> {impl}::OnSubscribe{n}(",
                      f"    const kevda::ViewContext&, int64_t{params}) {{",
                      "  return OnCancel(nullptr);", "}", ""]
        L.append(f"}}  // namespace {self.ns}")
        return "\n".join(L) + "\n"
