/*
 * Gathers a set of facts about the running system and gives them to pages in two ways: as a frozen
 * global defined by a page script, and as synchronous commands. Registration reads the facts once
 * and both ways serve that one snapshot, so they cannot disagree. The locale and the host name are
 * looked up inside their handlers instead, so a later change shows in the next answer. The facts
 * that differ between machines come from uname; the rest are constants or stay empty.
 */
#include "webshell/plugins/os_plugin.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell {
namespace {

using base::json::JsonValue;

}  // namespace

namespace os_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:os|";

// The JSON text is pasted into the script as a JavaScript expression, so the serializer's quoting
// is what keeps a value like the newline in `eol` a valid string literal. The script returns early
// when the global exists: a property that is not configurable cannot be defined again with a
// different object, and a second run would throw.
std::string FactsScript(const OsFacts& facts) {
  JsonValue object(base::json::kJsonObject);
  object.SetJsonObject("arch", JsonValue(facts.arch));
  object.SetJsonObject("eol", JsonValue(facts.eol));
  object.SetJsonObject("exe_extension", JsonValue(facts.exe_extension));
  object.SetJsonObject("family", JsonValue(facts.family));
  object.SetJsonObject("os_type", JsonValue(facts.os_type));
  object.SetJsonObject("platform", JsonValue(facts.platform));
  object.SetJsonObject("version", JsonValue(facts.version));
  // Fixed for the page's life: neither the object nor the global can be
  // replaced by page code.
  return "(function () {\n"
         "  if (Object.prototype.hasOwnProperty.call(globalThis, "
         "'__WEBSHELL_OS__')) return;\n"
         "  Object.defineProperty(globalThis, '__WEBSHELL_OS__', {\n"
         "    value: Object.freeze(" +
         object.ToCompactString() +
         "),\n"
         "    writable: false, enumerable: false, configurable: false,\n"
         "  });\n"
         "})();\n";
}

}  // namespace
}  // namespace os_plugin_internal

std::string ArchFromMachine(const std::string& machine) {
  struct Name {
    std::string_view machine;
    const char* arch;
  };
  static constexpr Name kNames[] = {
      {"x86_64", "x86_64"},   {"amd64", "x86_64"},
      {"i386", "x86"},        {"i486", "x86"},
      {"i586", "x86"},        {"i686", "x86"},
      {"aarch64", "aarch64"}, {"arm64", "aarch64"},
      {"ppc64", "powerpc64"}, {"ppc64le", "powerpc64"},
      {"ppc", "powerpc"},     {"riscv64", "riscv64"},
      {"s390x", "s390x"},     {"mips", "mips"},
      {"mips64", "mips64"},   {"loongarch64", "loongarch64"},
      {"sparc64", "sparc64"},
  };
  for (const Name& n : kNames) {
    if (machine == n.machine)
      return n.arch;
  }
  // Must follow the table: "arm64" has already become "aarch64" there, and only names such as
  // "armv7l" are left to become "arm".
  if (machine.rfind("arm", 0) == 0)
    return "arm";
  return machine;
}

OsFacts CurrentOsFacts() {
  OsFacts facts;
  facts.eol = "\n";
  facts.family = "unix";
  facts.os_type = "linux";
  facts.platform = "linux";
  struct utsname name {};
  // When uname fails, `arch` and `version` stay empty while the constant facts are still returned.
  if (uname(&name) == 0) {
    facts.arch = ArchFromMachine(name.machine);
    facts.version = name.release;
  }
  return facts;
}

std::optional<std::string> CurrentLocaleTag() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty string counts as unset. The search ends at the first non-empty
    // one even if its value gives no tag, so LC_ALL=POSIX hides LANG=en_US.
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value)
    return std::nullopt;
  // language[_territory][.codeset][@modifier]
  std::string text(value);
  // Cutting comes before the comparison so that "C.UTF-8" is recognised as "C". "en_US.UTF-8"
  // becomes "en_US" here and "en-US" below; with neither mark present the whole text is kept.
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX")
    return std::nullopt;
  for (char& c : text) {
    if (c == '_')
      c = '-';
  }
  return text;
}

void RegisterOsPlugin(App& app) {
  const OsFacts facts = CurrentOsFacts();
  app.AddPageScript(os_plugin_internal::FactsScript(facts),
                    ScriptFrames::kTopFrame);

  CommandRegistry& registry = app.commands();
  // Each handler holds its own copy of the value because it outlives `facts`, a local of this
  // function. `eol` gets no command and reaches pages through the global alone.
  auto fact = [&](const char* name, std::string value) {
    plugins::Add(registry, os_plugin_internal::kPlugin, name,
                 SyncCommand<>({}, [value](const Invocation&) {
                   return InvokeResult::Ok(JsonValue(value));
                 }));
  };
  fact("arch", facts.arch);
  fact("exe_extension", facts.exe_extension);
  fact("family", facts.family);
  fact("os_type", facts.os_type);
  fact("platform", facts.platform);
  fact("version", facts.version);
  plugins::Add(registry, os_plugin_internal::kPlugin, "locale",
               SyncCommand<>({}, [](const Invocation&) {
                 std::optional<std::string> tag = CurrentLocaleTag();
                 return InvokeResult::Ok(tag ? JsonValue(*tag) : JsonValue());
               }));
  plugins::Add(registry, os_plugin_internal::kPlugin, "hostname",
               SyncCommand<>({}, [](const Invocation&) {
                 char host[256] = {};
                 // One byte less than the zeroed buffer is offered, so the text stays terminated
                 // even if a long name is cut short.
                 if (gethostname(host, sizeof(host) - 1) != 0)
                   return InvokeResult::Error("the host name is not available");
                 return InvokeResult::Ok(JsonValue(std::string(host)));
               }));
}

}  // namespace webshell
