// Capability documents added at run time (JSON text).
//
// Contract: a document that is refused changes no decision of the command
// authority, and the authority refuses every document that its reader
// refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/capability.h"
#include "config/command_authority.h"
#include "fuzz_check.h"

using tavelin::config::CapabilityDocument;
using tavelin::config::CommandAuthority;
using tavelin::config::CommandDecision;
using tavelin::config::PageOrigin;

namespace {

struct Probe {
  std::string window;
  PageOrigin origin;
  std::string key;
};

// The calls whose decisions a document could change: the commands its
// permissions reach and a few of every plugin, from the windows and pages it
// names and a few others.
std::vector<Probe> Probes(const CommandAuthority& authority,
                          const std::optional<CapabilityDocument>& document) {
  std::set<std::string> keys;
  for (const auto& [plugin, manifest] : authority.catalogue().manifests()) {
    size_t taken = 0;
    for (const auto& [id, entry] : manifest.permissions) {
      for (const std::string& c : entry.allowed_commands) {
        if (taken++ < 2)
          keys.insert("plugin:" + plugin + "|" + c);
      }
    }
  }
  std::vector<std::string> windows = {"main", "guide", "w", ""};
  std::vector<PageOrigin> origins = {PageOrigin::Local(),
                                     PageOrigin::Remote("https://a.example/")};
  if (document) {
    for (const auto& permission : document->permissions) {
      std::vector<tavelin::config::ReachedPermission> reached;
      std::string error;
      if (!authority.catalogue().Resolve(permission.identifier, &reached,
                                         &error))
        continue;
      for (const auto& r : reached) {
        for (const std::string& c : r.entry->allowed_commands)
          keys.insert("plugin:" + r.plugin_key + "|" + c);
        for (const std::string& c : r.entry->denied_commands)
          keys.insert("plugin:" + r.plugin_key + "|" + c);
      }
    }
    for (const std::string& w : document->windows)
      windows.push_back(w);
    for (const std::string& w : document->webviews)
      windows.push_back(w);
    for (const std::string& u : document->remote_urls)
      origins.push_back(PageOrigin::Remote(u));
  }
  std::vector<Probe> probes;
  for (const std::string& key : keys) {
    for (size_t w = 0; w < windows.size() && w < 8; ++w) {
      for (size_t o = 0; o < origins.size() && o < 6; ++o)
        probes.push_back({windows[w], origins[o], key});
    }
  }
  return probes;
}

bool SameDecision(const CommandDecision& a, const CommandDecision& b) {
  auto same_values = [](const std::vector<base::json::JsonValue>& x,
                        const std::vector<base::json::JsonValue>& y) {
    if (x.size() != y.size())
      return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i].ToCompactString() != y[i].ToCompactString())
        return false;
    }
    return true;
  };
  return a.allowed == b.allowed && a.refusal == b.refusal &&
         same_values(a.command_scope.allow, b.command_scope.allow) &&
         same_values(a.command_scope.deny, b.command_scope.deny) &&
         same_values(a.global_scope.allow, b.global_scope.allow) &&
         same_values(a.global_scope.deny, b.global_scope.deny);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Built once: an input either leaves it as built (a refused document, as
  // checked below) or has it built again.
  static CommandAuthority* const kAuthority =
      new CommandAuthority(tavelin::config::BuildBuiltinCommandAuthority());
  CommandAuthority& authority = *kAuthority;

  std::string doc_error;
  std::optional<CapabilityDocument> document =
      CapabilityDocument::FromJsonText(text, &doc_error);
  if (!document)
    FUZZ_CHECK(!doc_error.empty(), "a refused document without a reason");

  const std::vector<Probe> probes = Probes(authority, document);
  std::vector<CommandDecision> before;
  for (const Probe& p : probes)
    before.push_back(authority.Decide(p.window, p.window, p.origin, p.key));

  std::string error;
  const bool added = authority.AddCapabilityJson(text, &error);
  if (!document)
    FUZZ_CHECK(!added, "the authority took a document the reader refused");
  if (!added)
    FUZZ_CHECK(!error.empty(), "a refused capability without a reason");

  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    CommandDecision after =
        authority.Decide(p.window, p.window, p.origin, p.key);
    if (!added) {
      FUZZ_CHECK(SameDecision(before[i], after),
                 "a refused capability changed a decision");
    }
  }
  if (added)
    authority = tavelin::config::BuildBuiltinCommandAuthority();
  return 0;
}
