// The hub's operations on files and folders. Paths are UTF-8 bytes, used as
// they are; "/" separates. Failures answer false, 0 or empty and write the
// hub's log line; only the folder listing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PalloxFileHelper {
 public:
  // A file is deleted; a folder goes with its content (as removeFolder).
  static bool removeFileAtPath(std::string path);
  // The path (a folder with its content, a file, or a link as a link).
  static bool removeFolder(std::string path);
  // Makes the folder (`path_is_folder`) or the parent folder of the file
  // at `path`, with every missing ancestor.
  static bool ensureDirectoryExist(std::string path, bool path_is_folder);
  static bool createFolder(std::string path);
  // Names only (no folder part), as the file system lists them. Throws
  // std::filesystem::filesystem_error, e.g. for a missing folder.
  static std::vector<std::string> contentsOfDirectory(std::string folder);
  // Seconds since 1970; 0 when the path cannot be queried.
  static int64_t fileModificationTime(std::string path);
  // HOME as it was at the first call (empty when unset then).
  static std::string homeDirectory();
};
