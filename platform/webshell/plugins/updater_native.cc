#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "desktop/app_update/package_signature.h"
#include "desktop/app_update/update_install.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign.h"
#include "util/crypto/url_encoding.h"
#include "webshell/plugins/http_transfer.h"
#include "webshell/plugins/package_file.h"
#include "webshell/plugins/updater_release.h"
#include "webshell/plugins/url_scope.h"
#include "webshell/updater.h"

namespace webshell::updater {
namespace {

using base::json::JsonValue;

constexpr char kUserAgent[] = "webshell-updater/2.6.1";
constexpr uint64_t kMaxManifestBytes = 1u << 20;
// As the page road's default limit.
constexpr uint64_t kMaxPackageBytes = 512ull << 20;

struct KindInfo {
  ErrorKind kind;
  const char* name;
  const char* fixed_text;  // null: the text comes with the error
};

constexpr KindInfo kKinds[] = {
    {ErrorKind::kEmptyEndpoints, "EmptyEndpoints", kEmptyEndpointsText},
    {ErrorKind::kIo, "Io", nullptr},
    {ErrorKind::kSemver, "Semver", nullptr},
    {ErrorKind::kSerialization, "Serialization", nullptr},
    {ErrorKind::kReleaseNotFound, "ReleaseNotFound", kReleaseNotFoundText},
    {ErrorKind::kUnsupportedArch, "UnsupportedArch", kUnsupportedArchText},
    {ErrorKind::kUnsupportedOs, "UnsupportedOs", kUnsupportedOsText},
    {ErrorKind::kFailedToDetermineExtractPath, "FailedToDetermineExtractPath",
     kFailedToDetermineExtractPathText},
    {ErrorKind::kUrlParse, "UrlParse", nullptr},
    {ErrorKind::kHttpRequest, "HttpRequest", nullptr},
    {ErrorKind::kTargetNotFound, "TargetNotFound", nullptr},
    {ErrorKind::kNetwork, "Network", nullptr},
    {ErrorKind::kMinisign, "Minisign", nullptr},
    {ErrorKind::kBase64, "Base64", nullptr},
    {ErrorKind::kSignatureUtf8, "SignatureUtf8", nullptr},
    {ErrorKind::kExtract, "Extract", nullptr},
    {ErrorKind::kBinaryNotFoundInArchive, "BinaryNotFoundInArchive",
     kBinaryNotFoundInArchiveText},
    {ErrorKind::kInvalidUpdaterFormat, "InvalidUpdaterFormat",
     kInvalidUpdaterFormatText},
    {ErrorKind::kHttp, "Http", nullptr},
    {ErrorKind::kInvalidHeaderValue, "InvalidHeaderValue", nullptr},
    {ErrorKind::kInvalidHeaderName, "InvalidHeaderName", nullptr},
    {ErrorKind::kInsecureTransportProtocol, "InsecureTransportProtocol",
     kInsecureTransportProtocolText},
    {ErrorKind::kFramework, "Framework", nullptr},
};

const KindInfo& Info(ErrorKind kind) {
  for (const KindInfo& info : kKinds) {
    if (info.kind == kind)
      return info;
  }
  return kKinds[1];
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size())
        return false;
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Base64 of a text file (a key or a signature file) to that text.
std::optional<Error> DecodeTextFile(std::string_view base64,
                                    std::string* text) {
  *text = util::crypto::Decode64(base64);
  if (text->empty() && !base64.empty())
    return Error::Make(ErrorKind::kBase64, "Invalid Base64 text");
  if (!IsUtf8(*text)) {
    return Error::Make(
        ErrorKind::kSignatureUtf8,
        "the signature " + std::string(base64) +
            " is not a valid Base64 string: it must be the contents of the "
            "`.sig` file made by the packaging tool, as a string");
  }
  return std::nullopt;
}

bool TransportAllowed(std::string_view url,
                      bool dangerous_insecure,
                      bool insecure_loopback,
                      std::string* why) {
  auto parts = plugins::ParseHttpUrl(url, why);
  if (!parts)
    return false;
  if (parts->scheme == "https" || dangerous_insecure)
    return true;
  if (insecure_loopback &&
      (parts->host == "127.0.0.1" || parts->host == "localhost" ||
       parts->host == "[::1]"))
    return true;
  *why = kInsecureTransportProtocolText;
  return false;
}

void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  for (size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

plugins::HttpRequest BaseRequest(const std::string& url,
                                 const Headers& extra,
                                 uint64_t timeout_ms,
                                 const char* accept,
                                 bool dangerous_insecure,
                                 bool insecure_loopback,
                                 const Canceled& canceled) {
  plugins::HttpRequest request;
  request.url = url;
  for (const auto& header : extra) {
    if (strcasecmp(header.first.c_str(), "accept") != 0)
      request.headers.push_back(header);
  }
  request.headers.emplace_back("Accept", accept);
  if (std::none_of(request.headers.begin(), request.headers.end(),
                   [](const auto& h) {
                     return strcasecmp(h.first.c_str(), "user-agent") == 0;
                   }))
    request.headers.emplace_back("User-Agent", kUserAgent);
  request.timeout_ms = timeout_ms;
  // Redirects are held to the same rule as the first address.
  request.allow_url = [dangerous_insecure, insecure_loopback](
                          const std::string& next, std::string* why) {
    return TransportAllowed(next, dangerous_insecure, insecure_loopback, why);
  };
  if (canceled)
    request.canceled = canceled;
  return request;
}

std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Error FromInstall(const app_update::InstallResult& result) {
  switch (result.kind) {
    case app_update::InstallErrorKind::kInvalidUpdaterFormat:
      return Error::Make(ErrorKind::kInvalidUpdaterFormat);
    case app_update::InstallErrorKind::kSignature:
      return Error::Make(ErrorKind::kMinisign, result.error);
    case app_update::InstallErrorKind::kExtract:
    case app_update::InstallErrorKind::kNotNewer:
      return Error::Make(ErrorKind::kExtract, result.error);
    default:
      return Error::Make(ErrorKind::kIo, result.error);
  }
}

// The public key and the signature file of a check, from their Base64.
std::optional<Error> DecodeKeyAndSignature(
    std::string_view signature_b64,
    std::string_view pubkey_b64,
    std::optional<util::crypto::MinisignPublicKey>* key,
    std::string* signature_file) {
  std::string key_file;
  if (auto error = DecodeTextFile(pubkey_b64, &key_file))
    return error;
  std::string why;
  *key = util::crypto::ParseMinisignPublicKey(key_file, &why);
  if (!*key)
    return Error::Make(ErrorKind::kMinisign, why);
  return DecodeTextFile(signature_b64, signature_file);
}

// VerifyUpdateSignature's check, with its answers, over a downloaded file.
std::optional<Error> VerifyUpdateSignatureFile(
    const plugins::PackageFile& package,
    std::string_view signature_b64,
    std::string_view pubkey_b64,
    std::string* trusted_comment) {
  std::optional<util::crypto::MinisignPublicKey> key;
  std::string signature_file;
  if (auto error = DecodeKeyAndSignature(signature_b64, pubkey_b64, &key,
                                         &signature_file))
    return error;
  std::string why;
  if (!plugins::VerifyMinisignPackage(package, signature_file, *key, &why,
                                      trusted_comment))
    return Error::Make(ErrorKind::kMinisign, why);
  return std::nullopt;
}

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
  return Info(kind).name;
}

Error Error::Make(ErrorKind kind, std::string message) {
  const KindInfo& info = Info(kind);
  if (info.fixed_text)
    return Error{kind, info.fixed_text};
  if (kind == ErrorKind::kNetwork)
    return Error{kind, "`" + message + "`"};
  return Error{kind, std::move(message)};
}

std::string Error::Debug() const {
  return std::string(ErrorKindName(kind)) + "(\"" + message + "\")";
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return std::string();
#endif
}

std::optional<Error> VerifyUpdateSignature(std::string_view package,
                                           std::string_view signature_b64,
                                           std::string_view pubkey_b64,
                                           std::string* trusted_comment) {
  std::optional<util::crypto::MinisignPublicKey> key;
  std::string signature_file;
  if (auto error = DecodeKeyAndSignature(signature_b64, pubkey_b64, &key,
                                         &signature_file))
    return error;
  std::string why;
  if (!util::crypto::VerifyMinisignSignature(package, signature_file, *key,
                                             &why, trusted_comment))
    return Error::Make(ErrorKind::kMinisign, why);
  return std::nullopt;
}

UpdaterBuilder::UpdaterBuilder(std::string app_name,
                               std::string current_version,
                               Config config)
    : app_name_(std::move(app_name)),
      current_version_(std::move(current_version)),
      config_(std::move(config)),
      arch_(BuildArch()) {}

std::optional<Error> UpdaterBuilder::SetEndpoints(
    std::vector<std::string> endpoints) {
  if (!config_.dangerous_insecure_transport_protocol) {
    for (const std::string& endpoint : endpoints) {
      std::string why;
      if (!TransportAllowed(endpoint, false, config_.allow_loopback_http, &why))
        return Error::Make(ErrorKind::kInsecureTransportProtocol);
    }
  }
  config_.endpoints = std::move(endpoints);
  return std::nullopt;
}

UpdaterBuilder& UpdaterBuilder::SetPublicKey(std::string pubkey) {
  config_.pubkey = std::move(pubkey);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::SetHeaders(Headers headers) {
  headers_ = std::move(headers);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::SetTimeoutMs(uint64_t timeout_ms) {
  timeout_ms_ = timeout_ms;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::SetProcessArgs(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::SetExitHook(std::function<void()> hook) {
  exit_hook_ = std::move(hook);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::SetExecutablePath(std::string path) {
  exe_path_ = std::move(path);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::SetArch(std::string arch) {
  arch_ = std::move(arch);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::SetPlatformKey(std::string key) {
  platform_key_ = std::move(key);
  return *this;
}

Outcome<Updater> UpdaterBuilder::Build() const {
  if (config_.endpoints.empty())
    return Outcome<Updater>::Fail(Error::Make(ErrorKind::kEmptyEndpoints));
  static constexpr std::string_view kArchs[] = {"x86", "x86_64", "arm",
                                                "aarch64"};
  if (std::find(std::begin(kArchs), std::end(kArchs), arch_) ==
      std::end(kArchs))
    return Outcome<Updater>::Fail(Error::Make(ErrorKind::kUnsupportedArch));
  std::string exe;
  if (exe_path_) {
    exe = *exe_path_;
  } else {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
      return Outcome<Updater>::Fail(Error::Make(ErrorKind::kIo, ec.message()));
  }
  if (std::filesystem::path(exe).parent_path().empty())
    return Outcome<Updater>::Fail(
        Error::Make(ErrorKind::kFailedToDetermineExtractPath));
  Updater updater(*this);
  updater.arch_ = arch_;
  // Outside an updatable installation checks still announce; installs
  // answer that this one cannot be updated in place.
  updater.install_root_ = app_update::FindInstallRoot(exe);
  updater.args_ = args_ ? *args_ : OwnArgs();
  return Outcome<Updater>::Ok(std::move(updater));
}

Outcome<std::optional<UpdateRecord>> Updater::Check(
    const Canceled& canceled) const {
  using Result = Outcome<std::optional<UpdateRecord>>;
  const Config& config = settings_.config_;
  if (config.endpoints.empty())
    return Result::Fail(Error::Make(ErrorKind::kEmptyEndpoints));
  // Without a key no package could pass its check: say so before asking.
  if (config.pubkey.empty())
    return Result::Fail(Error::Make(ErrorKind::kMinisign, kNoPublicKeyText));
  std::string why;
  std::optional<SemVersion> current =
      SemVersion::Parse(settings_.current_version_, &why);
  if (!current)
    return Result::Fail(Error::Make(ErrorKind::kSemver, why));
  const std::string current_text = current->ToString();

  std::optional<Error> last_error;
  std::optional<plugins::UpdateRelease> found;
  for (std::string address : config.endpoints) {
    const std::pair<std::string_view, const std::string*> values[] = {
        {"current_version", &current_text},
        {"target", &target_},
        {"arch", &arch_}};
    for (const auto& [name, value] : values)
      ReplaceAll(&address, "%7B%7B" + std::string(name) + "%7D%7D", *value);
    for (const auto& [name, value] : values)
      ReplaceAll(&address, "{{" + std::string(name) + "}}", *value);
    if (!plugins::ParseHttpUrl(address, &why))
      return Result::Fail(Error::Make(ErrorKind::kUrlParse, why));
    plugins::HttpRequest request = BaseRequest(
        address, settings_.headers_, settings_.timeout_ms_, "application/json",
        config.dangerous_insecure_transport_protocol,
        config.allow_loopback_http, canceled);
    request.max_body_bytes = kMaxManifestBytes;
    KLOG(6) << "updater: asking " << address;
    plugins::HttpResponse response = plugins::PerformHttpRequest(request);
    if (!response.ok) {
      last_error = Error::Make(ErrorKind::kHttpRequest, response.error);
      continue;
    }
    if (response.status < 200 || response.status > 299) {
      KLOG(6) << "updater: " << address << " answered " << response.status;
      continue;
    }
    if (response.status == 204)
      return Result::Ok(std::nullopt);
    JsonValue json;
    if (json.ParseFromJson(response.body, response.body.size()) != 0)
      return Result::Fail(Error::Make(ErrorKind::kHttpRequest,
                                      "the release description is not JSON"));
    std::optional<plugins::UpdateRelease> release =
        plugins::ParseUpdateRelease(json, &why);
    if (!release) {
      last_error = Error::Make(ErrorKind::kSerialization, why);
      continue;
    }
    found = std::move(release);
    last_error.reset();
    break;
  }
  if (last_error)
    return Result::Fail(*last_error);
  if (!found)
    return Result::Fail(Error::Make(ErrorKind::kReleaseNotFound));
  if (CompareVersions(found->version, *current) <= 0)
    return Result::Ok(std::nullopt);

  UpdateRecord record;
  if (!plugins::FindUpdatePackage(*found, platform_key(), &record.download_url,
                                  &record.signature, &why)) {
    const bool no_target =
        why.find("was not found on the response") != std::string::npos;
    return Result::Fail(Error::Make(
        no_target ? ErrorKind::kTargetNotFound : ErrorKind::kSerialization,
        why));
  }
  record.current_version = current_text;
  record.version = found->version.ToString();
  record.pub_date = found->pub_date;
  record.notes = found->notes;
  record.target = target_;
  record.platform_key = platform_key();
  record.raw_json = found->raw;
  record.app_name = settings_.app_name_;
  record.pubkey = config.pubkey;
  record.headers = settings_.headers_;
  record.timeout_ms = settings_.timeout_ms_;
  record.allow_loopback_http = config.allow_loopback_http;
  record.args = args_;
  record.exit_hook = settings_.exit_hook_;
  record.install_root = install_root_;
  return Result::Ok(std::move(record));
}

Outcome<plugins::PackageFile> UpdateRecord::Download(
    const OnChunk& on_chunk,
    const std::function<void()>& on_finish,
    const Canceled& canceled) const {
  using Result = Outcome<plugins::PackageFile>;
  if (pubkey.empty())
    return Result::Fail(Error::Make(ErrorKind::kMinisign, kNoPublicKeyText));
  std::string why;
  if (!TransportAllowed(download_url, false, allow_loopback_http, &why))
    return Result::Fail(Error::Make(ErrorKind::kInsecureTransportProtocol));
  plugins::HttpRequest request =
      BaseRequest(download_url, headers, timeout_ms, "application/octet-stream",
                  false, allow_loopback_http, canceled);
  request.decode_content = false;
  request.max_body_bytes = kMaxPackageBytes;
  if (on_chunk)
    request.on_chunk = on_chunk;
  // Into a file without a name, never into memory; on the installation's
  // disk when there is one.
  std::optional<plugins::PackageFile> file = plugins::PackageFile::Create(
      plugins::DownloadFolders({install_root.value_or(std::string())}), &why);
  if (!file)
    return Result::Fail(Error::Make(ErrorKind::kIo, why));
  bool not_written = false;
  request.body_sink = [&](std::string_view piece, std::string* error) {
    not_written = !file->Append(piece, error);
    return !not_written;
  };
  plugins::HttpResponse response = plugins::PerformHttpRequest(request);
  if (!response.ok) {
    return Result::Fail(
        Error::Make(not_written ? ErrorKind::kIo : ErrorKind::kHttpRequest,
                    response.error));
  }
  if (response.status < 200 || response.status > 299) {
    return Result::Fail(Error::Make(ErrorKind::kNetwork,
                                    "Download request failed with status: " +
                                        std::to_string(response.status) + " " +
                                        response.status_text));
  }
  if (on_finish)
    on_finish();
  std::string trusted_comment;
  if (auto error =
          VerifyUpdateSignatureFile(*file, signature, pubkey, &trusted_comment))
    return Result::Fail(*error);
  // A genuine signature vouches only for the release and platform it names.
  std::optional<SemVersion> offered = SemVersion::Parse(version, &why);
  if (!offered || !plugins::PackageSignedForRelease(trusted_comment, *offered,
                                                    download_url, &why))
    return Result::Fail(Error::Make(ErrorKind::kMinisign, why));
  const app_update::SignedField target_field[] = {{"target", platform_key}};
  if (!app_update::CheckSignedFields(trusted_comment, target_field, &why))
    return Result::Fail(Error::Make(ErrorKind::kMinisign, why));
  return Result::Ok(std::move(*file));
}

std::optional<Error> UpdateRecord::Install(
    const plugins::PackageFile& package) const {
  if (!install_root)
    return Error::Make(ErrorKind::kIo, app_update::kNotUpdatableText);
  app_update::InstallRequest request;
  request.root = *install_root;
  request.package_name = app_name;
  request.running_version = current_version;
  request.public_key = pubkey;
  request.signature = signature;
  if (auto parts = plugins::ParseHttpUrl(download_url, nullptr)) {
    request.file_name =
        util::crypto::UrlDecode(parts->path.substr(parts->path.rfind('/') + 1));
  }
  request.target = platform_key;
  const app_update::InstallResult result =
      app_update::InstallUpdatePackageFd(request, package.fd());
  if (!result.ok())
    return FromInstall(result);
  KLOG(5) << "updater: version " << result.version << " installed in "
          << result.version_dir;
  std::vector<std::string> argv =
      app_update::RelaunchArgv(*install_root, app_name, args, getpid());
  std::string why;
  if (app_update::SpawnProcess(argv, &why) < 0)
    return Error::Make(ErrorKind::kIo, "cannot start the new version: " + why);
  if (exit_hook)
    exit_hook();
  return std::nullopt;
}

}  // namespace webshell::updater
