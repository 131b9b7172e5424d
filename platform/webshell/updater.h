// The application's own updater, for native callers. One update attempt:
//
//   UpdaterBuilder builder(name, version, config);   // the settings
//   builder.SetEndpoints({...});                     // optional
//   Outcome<Updater> updater = builder.Build();
//   Outcome<std::optional<UpdateRecord>> found = updater.value->Check();
//   Outcome<plugins::PackageFile> package = found.value->value().Download();
//   found.value->value().Install(*package.value);
//
// Every call blocks the calling thread until its requests end: run them on
// a worker thread, never on the main thread. `canceled`, when given, is
// polled while a request runs; true ends it with kHttpRequest.
//
// A package is accepted only when its minisign signature verifies against
// the configured public key and its signed trusted comment binds it to the
// release offered: "version:<the offered version>", "file:<the last segment
// of its address>" and "target:<target>-<arch>" ("linux-x86_64"), so a
// genuine package of an older release or another platform cannot be passed
// off as this one. Installing unpacks it into the installation root of the
// running program (desktop/app_update/update_install.h), relaunches the new
// version and then runs the exit hook; nothing downloaded is run before it
// is installed and verified once more.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/plugins/package_file.h"
#include "webshell/semver.h"

namespace webshell::updater {

enum class ErrorKind {
  kEmptyEndpoints,
  kIo,
  kSemver,
  kSerialization,
  kReleaseNotFound,
  kUnsupportedArch,
  kUnsupportedOs,
  kFailedToDetermineExtractPath,
  kUrlParse,
  kHttpRequest,
  kTargetNotFound,
  kNetwork,
  kMinisign,
  kBase64,
  kSignatureUtf8,
  kExtract,
  kBinaryNotFoundInArchive,
  kInvalidUpdaterFormat,
  kHttp,
  kInvalidHeaderValue,
  kInvalidHeaderName,
  kInsecureTransportProtocol,
  kFramework,
};

// "EmptyEndpoints", "Io", ...
const char* ErrorKindName(ErrorKind kind);

inline constexpr char kEmptyEndpointsText[] =
    "Updater does not have any endpoints set.";
inline constexpr char kReleaseNotFoundText[] =
    "Could not fetch a valid release JSON from the remote";
inline constexpr char kUnsupportedArchText[] =
    "Unsupported application architecture, expected one of `x86`, `x86_64`, "
    "`arm` or `aarch64`.";
inline constexpr char kUnsupportedOsText[] =
    "Unsupported OS, expected one of `linux`, `darwin` or `windows`.";
inline constexpr char kFailedToDetermineExtractPathText[] =
    "Failed to determine updater package extract path.";
inline constexpr char kBinaryNotFoundInArchiveText[] =
    "binary for the current target not found in the archive";
inline constexpr char kInvalidUpdaterFormatText[] =
    "invalid updater binary format";
// There is no key to verify packages with: nothing could be installed.
inline constexpr char kNoPublicKeyText[] =
    "no public key is set for verifying update packages";
inline constexpr char kInsecureTransportProtocolText[] =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct Error {
  ErrorKind kind;
  // The display text (what callers show and log).
  std::string message;

  // Kinds with a fixed text get it; the others carry `message`.
  static Error Make(ErrorKind kind, std::string message = std::string());
  const std::string& Display() const { return message; }
  // The kind and the text, for diagnostics: Network("`...`").
  std::string Debug() const;
};

// A result or the error that took its place.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::optional<Error> error;

  static Outcome Ok(T v) { return Outcome{std::move(v), std::nullopt}; }
  static Outcome Fail(Error e) { return Outcome{std::nullopt, std::move(e)}; }
  bool ok() const { return !error.has_value(); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using Canceled = std::function<bool()>;
// Each piece of the package as it arrives, with the announced total.
using OnChunk =
    std::function<void(size_t chunk_length, std::optional<uint64_t> total)>;

// The settings of the generated configuration.
struct Config {
  std::vector<std::string> endpoints;
  // The Base64 of the minisign public-key file.
  std::string pubkey;
  bool dangerous_insecure_transport_protocol = false;
  // Addresses on 127.0.0.1 or localhost may use plain http: an update
  // server on this machine, whose traffic never leaves it. The shipped
  // configuration never sets it.
  bool allow_loopback_http = false;
};

class Updater;

// One attempt's settings. The process arguments default to the running
// process's (/proc/self/cmdline) and the program to /proc/self/exe.
class UpdaterBuilder {
 public:
  UpdaterBuilder(std::string app_name,
                 std::string current_version,
                 Config config);

  // Replaces the manifest addresses; kInsecureTransportProtocol (leaving
  // them as they were) when one is not https and the settings do not allow
  // it.
  std::optional<Error> SetEndpoints(std::vector<std::string> endpoints);
  // The key is read afresh by each caller (the network settings may change
  // it while the application runs).
  UpdaterBuilder& SetPublicKey(std::string pubkey);
  UpdaterBuilder& SetHeaders(Headers headers);
  UpdaterBuilder& SetTimeoutMs(uint64_t timeout_ms);
  UpdaterBuilder& SetProcessArgs(std::vector<std::string> args);
  // Run after a successful install and relaunch: the orderly exit.
  UpdaterBuilder& SetExitHook(std::function<void()> hook);
  // Tests: the program whose installation is updated, and the platform.
  UpdaterBuilder& SetExecutablePath(std::string path);
  UpdaterBuilder& SetArch(std::string arch);
  // The key of the manifest's `platforms` entry, when not "<target>-<arch>"
  // (a page may ask for another one).
  UpdaterBuilder& SetPlatformKey(std::string key);

  // kEmptyEndpoints, kUnsupportedArch, kIo (the running program's path
  // cannot be read) or kFailedToDetermineExtractPath (it has no folder).
  Outcome<Updater> Build() const;

 private:
  friend class Updater;
  std::string app_name_;
  std::string current_version_;
  Config config_;
  Headers headers_;
  uint64_t timeout_ms_ = 0;
  std::optional<std::vector<std::string>> args_;
  std::function<void()> exit_hook_;
  std::optional<std::string> exe_path_;
  std::string arch_;
  std::string platform_key_;
};

// One found version and what is needed to fetch and install it.
struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string target;        // "linux"
  std::string platform_key;  // "linux-x86_64"
  std::string download_url;
  std::string signature;
  // The whole manifest as it came.
  base::json::JsonValue raw_json;

  std::string app_name;
  std::string pubkey;
  Headers headers;
  uint64_t timeout_ms = 0;
  bool allow_loopback_http = false;
  std::vector<std::string> args;
  std::function<void()> exit_hook;
  // The installation root, or none (a build tree, a system package).
  std::optional<std::string> install_root;

  // Fetches the package into a file without a name (in the installation
  // root when there is one, else the system's temporary folder; never into
  // memory) and verifies it (VerifyUpdateSignature's check and the bindings
  // above); on_finish runs when the stream ended, before the check.
  // kHttpRequest, kNetwork ("`Download request failed with status: 404 Not
  // Found`"), kIo (the file cannot be written) or the check's error.
  Outcome<plugins::PackageFile> Download(
      const OnChunk& on_chunk = {},
      const std::function<void()>& on_finish = {},
      const Canceled& canceled = {}) const;

  // Installs the package (read from its file in pieces) into the root,
  // relaunches <root>/current/bin/<app name> with the process's arguments
  // plus "--restart_wait_pid=<pid>" and then runs the exit hook. Until the
  // relaunch has started nothing ends the process: an error leaves the
  // running version as it was. Without a root: kIo "this installation
  // cannot be updated in place".
  std::optional<Error> Install(const plugins::PackageFile& package) const;
};

class Updater {
 public:
  const std::string& target() const { return target_; }
  const std::string& arch() const { return arch_; }
  // "<target>-<arch>" unless the builder named another.
  std::string platform_key() const {
    return settings_.platform_key_.empty() ? target_ + "-" + arch_
                                           : settings_.platform_key_;
  }
  const std::optional<std::string>& install_root() const {
    return install_root_;
  }

  // Asks the addresses in order; no record when the offered version is not
  // strictly newer (semantic-version precedence), or an address answered
  // 204. kReleaseNotFound when none answered a usable manifest.
  Outcome<std::optional<UpdateRecord>> Check(
      const Canceled& canceled = {}) const;

 private:
  friend class UpdaterBuilder;
  UpdaterBuilder settings_;
  std::string target_ = "linux";
  std::string arch_;
  std::optional<std::string> install_root_;
  std::vector<std::string> args_;

  explicit Updater(UpdaterBuilder settings) : settings_(std::move(settings)) {}
};

// Whether `package` carries a good signature `signature_b64` (the Base64 of
// the signature file) by `pubkey_b64` (the Base64 of the public-key file):
// kBase64, kSignatureUtf8 or kMinisign otherwise. The verified trusted
// comment goes to `trusted_comment` when given.
std::optional<Error> VerifyUpdateSignature(
    std::string_view package,
    std::string_view signature_b64,
    std::string_view pubkey_b64,
    std::string* trusted_comment = nullptr);

// The build's architecture: "x86_64", "aarch64", "x86", "arm", or empty.
std::string BuildArch();

}  // namespace webshell::updater
