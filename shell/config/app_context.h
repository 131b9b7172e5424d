// The one record the shell hands its desktop application framework before
// any window exists: identity and configuration, icons, package information,
// the command authority and the plugins' page scripts. build_app_context
// builds it in one pass from constants; nothing in it changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_authority.h"
#include "config/page_scripts.h"
#include "config/shell_config.h"

namespace tavelin::config {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  // Build metadata does not take part in the comparison.
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
           a.pre_release == b.pre_release;
  }
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" by the rules of Semantic Versioning
// 2.0.0 (webshell/semver.h); nullopt, with `error` set, for anything else.
std::optional<SemVer> ParseSemVer(std::string_view text, std::string* error);

// 8-bit RGBA pixels, rows from top to bottom, held as a constant.
struct RgbaImage {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Pages built into the shell. The shell builds in none: pages come from the
// content packages, so every lookup misses.
struct PageAssets {
  std::map<std::string, std::vector<uint8_t>, std::less<>> files;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  const std::vector<uint8_t>* FindFile(std::string_view path) const {
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
  }
};

struct ShellPackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  ShellConfig config;
  PageAssets assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<std::vector<uint8_t>> app_icon;
  ShellPackageInfo package_info;
  // Set by the tray code, not here.
  std::optional<RgbaImage> tray_icon;
  CommandAuthority authority;
  std::vector<PluginPageScript> page_scripts;
};

// The 256-by-256 image of the shell's icon.
RgbaImage DefaultWindowIcon();

// Builds the whole record. Throws internal::UnwrapPanic, after writing its
// line to standard error, if a build-time constant fails to parse.
AppContext build_app_context();

// The stack of the thread the start-up builds the record on: the build is
// deep enough that the main thread's default is not a safe bet everywhere.
inline constexpr size_t kConfigThreadStackSize = 8 * 1024 * 1024;

// What became of a build on a thread of its own.
struct ConfigThreadResult {
  enum class Outcome {
    kBuilt,        // `context` holds the record
    kCannotStart,  // no thread with that stack; `start_error` is the errno
    kFailed,       // the build threw
  };
  Outcome outcome = Outcome::kFailed;
  std::optional<AppContext> context;
  int start_error = 0;
  // kFailed: what the build threw, empty when the build wrote its own line
  // before it threw (internal::UnwrapPanic) or threw no text.
  std::string failure;
};

// Runs `build` on a new thread with a stack of `stack_size` bytes and waits
// for it. Nothing the build throws leaves that thread; how the process goes
// on is the caller's choice.
ConfigThreadResult run_on_config_thread(
    const std::function<AppContext()>& build,
    size_t stack_size = kConfigThreadStackSize);

}  // namespace tavelin::config
