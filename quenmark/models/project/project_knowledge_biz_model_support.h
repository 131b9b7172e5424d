// What the project knowledge model's files share: its looper, the names
// of the upload model and paths it uses, the upload tasks' states and the
// checks of a local file. Only the model's own files include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"

#define KNOWLOG(level) KLOG(level) << "[PROKNOW] "

namespace tv::knowledge_model {

namespace fs = std::filesystem;

// The model's state is kevda's main looper's (see the header).
inline const base::threading::LooperChecker kKnowledgeLooper(
    "ProjectKnowledgeBizModel");

inline constexpr char kUploadModel[] = "kUpload";
inline constexpr char kAgentId[] = "pgTlwIwoNf";
// kUpload takes the upload-information request as a path below the API host;
// the knowledge service names it, this copy serves while it is unavailable.
inline constexpr char kUploadInfoPath[] =
    "api/v5/projectLogic/library/get-upload-info";
inline constexpr char kServiceMissing[] = "project knowledge service not found";
inline constexpr char kDownloadPath[] = "/api/resource/download?resourceId=";
inline constexpr int kDefaultUploadLimit = 3;
inline constexpr unsigned kUploadStartEvent = 1;
inline constexpr unsigned kUploadProgressEvent = 2;

enum TaskState : int32_t {
  kWaiting = 1,
  kUploading = 2,
  kUploadFailed = 3,
  kBinding = 4,
  kBound = 5,
};

inline std::string& ResourceUrlPrefix() {
  static std::string prefix;
  return prefix;
}

inline uint64_t NowMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

inline std::string UniqueId(const std::string& project_id,
                            const std::string& path) {
  return project_id + "#" + path;
}

inline bool StartsWithHttp(const std::string& text) {
  return text.size() >= 4 && text.compare(0, 4, "http") == 0;
}

inline bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

inline bool IsUnder(const fs::path& path, const std::string& dir) {
  if (dir.empty())
    return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec)
    return false;
  auto [end, unused] =
      std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  (void)unused;
  return end == base.end() || (std::next(end) == base.end() && end->empty());
}

// The page names the file, and the upload hands it to the server: the same
// checks as kUpload's. The canonical path is the one kUpload reports
// progress under, so the task is keyed by it.
inline std::string CheckedLocalPath(const std::string& path, std::string& why) {
  if (path.empty() || HasControl(path)) {
    why = "no file path";
    return "";
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(canonical, ec) || ec) {
    why = "not an existing regular file";
    return "";
  }
  if (DesktopConfig* config = DesktopConfig::GetInstance()) {
    for (const std::string& own :
         {config->GetRootDataDir(), config->GetCacheDir(), config->GetLogDir(),
          config->GetDatabaseDir()}) {
      if (IsUnder(canonical, own)) {
        why = "a file of the application's own data";
        return "";
      }
    }
  }
  return canonical.string();
}

inline std::string ExtensionOf(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  if (!extension.empty() && extension[0] == '.')
    extension.erase(0, 1);
  return extension;
}

inline std::string ProjectOfUniqueId(const std::string& unique_id) {
  return unique_id.substr(0, unique_id.find('#'));
}

}  // namespace tv::knowledge_model
