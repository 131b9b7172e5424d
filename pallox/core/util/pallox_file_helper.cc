#include "pallox/core/util/pallox_file_helper.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "pallox/core/pallox_log.h"

namespace fs = std::filesystem;

namespace pallox_file_helper_internal {
namespace {

constexpr char kSource[] = "pallox/core/util/pallox_file_helper";

// Follows links. A path that is missing or badly named is plainly absent;
// any other failure is absent with its error kept for the log.
bool Exists(const std::string& path, std::error_code* kept) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    const int value = ec.value();
    if (ec.category() == std::generic_category() ||
        ec.category() == std::system_category()) {
      if (value == ENOENT || value == ENOTDIR || value == ENAMETOOLONG ||
          value == ELOOP) {
        return false;
      }
    }
    *kept = ec;
    return false;
  }
  return status.type() != fs::file_type::none &&
         status.type() != fs::file_type::not_found;
}

}  // namespace
}  // namespace pallox_file_helper_internal

bool PalloxFileHelper::removeFileAtPath(std::string path) {
  static constexpr char kFunction[] = "PalloxFileHelper::removeFileAtPath";
  if (path.empty()) {
    return false;
  }
  std::error_code kept;
  if (!pallox_file_helper_internal::Exists(path, &kept)) {
    if (kept) {
      PALLOX_LOG(
          pallox::kLogError, pallox_file_helper_internal::kSource, kFunction,
          "Error checking file or directory existence: " + kept.message());
    } else {
      PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource,
                 kFunction, "File or directory does not exist: " + path);
    }
    return false;
  }
  // The path may vanish between the two queries: it is then absent.
  std::error_code ec;
  const fs::file_status again = fs::status(path, ec);
  if (ec || again.type() == fs::file_type::not_found) {
    PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource,
               kFunction, "File or directory does not exist: " + path);
    return false;
  }
  if (fs::is_directory(again)) {
    return removeFolder(path);
  }
  PALLOX_LOG(pallox::kLogInfo, pallox_file_helper_internal::kSource, kFunction,
             "delete file:" + path);
  if (std::remove(path.c_str()) == 0) {
    return true;
  }
  const int error = errno;
  PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource, kFunction,
             "delete file fail:" + path +
                 ", error code: " + std::to_string(error) +
                 ", error msg: " + std::strerror(error));
  return false;
}

bool PalloxFileHelper::removeFolder(std::string path) {
  static constexpr char kFunction[] = "PalloxFileHelper::removeFolder";
  if (path.empty()) {
    return false;
  }
  try {
    std::error_code kept;
    // A link (also one whose target is gone) is removed as a link.
    std::error_code link_ec;
    const bool is_link = fs::is_symlink(path, link_ec);
    if (is_link || pallox_file_helper_internal::Exists(path, &kept)) {
      fs::remove_all(path);
      return true;
    }
    if (kept) {
      PALLOX_LOG(
          pallox::kLogError, pallox_file_helper_internal::kSource, kFunction,
          "Error checking file or directory existence: " + kept.message());
    } else {
      PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource,
                 kFunction, "Error: Folder does not exist: " + path);
    }
  } catch (const fs::filesystem_error& e) {
    PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource,
               kFunction, std::string("Filesystem error: ") + e.what());
  } catch (const std::exception& e) {
    PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource,
               kFunction, std::string("General error: ") + e.what());
  }
  return false;
}

bool PalloxFileHelper::ensureDirectoryExist(std::string path,
                                            bool path_is_folder) {
  try {
    fs::path target = path;
    if (!path_is_folder) {
      // The parent, trailing separators dropped.
      while (!path.empty() && path.back() == '/') {
        path.pop_back();
      }
      target = fs::path(path).parent_path();
    }
    if (target.empty()) {
      throw fs::filesystem_error(
          "create_directories", target,
          std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec || !fs::is_directory(target)) {
      throw fs::filesystem_error(
          "create_directories", target,
          ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    PALLOX_LOG(pallox::kLogError, pallox_file_helper_internal::kSource,
               "PalloxFileHelper::ensureDirectoryExist",
               "Error : 无法创建目录 " + path + " - " + e.what());
    return false;
  }
}

bool PalloxFileHelper::createFolder(std::string path) {
  return ensureDirectoryExist(std::move(path), true);
}

std::vector<std::string> PalloxFileHelper::contentsOfDirectory(
    std::string folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry.status();
    names.push_back(entry.path().filename().string());
  }
  return names;
}

int64_t PalloxFileHelper::fileModificationTime(std::string path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return static_cast<int64_t>(info.st_mtime);
}

std::string PalloxFileHelper::homeDirectory() {
  static const std::string home = [] {
    const char* value = std::getenv("HOME");
    return value ? std::string(value) : std::string();
  }();
  return home;
}
