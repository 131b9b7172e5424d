// The hub's checks of what lies on disk against what a resource's
// description states, and small path and text helpers. Stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class PalloxUtil {
 public:
  // Whether `app_version` lies in [min, max]; an empty bound sets none.
  static bool checkAppVersion(std::string app_version,
                              std::string min_version,
                              std::string max_version);
  // Whether `left` is strictly higher than `right` ("1.10" > "1.9").
  static bool checkAppVersion(std::string left, std::string right);

  // Whether the file's digest is `expected` (lower-case hex).
  static bool checkMD5ForFile(std::string path, std::string expected);
  // Whether every file of `files` (path relative to `folder` -> digest)
  // passes. Entries under "__MACOSX/" are exempt (unpacking skips them);
  // an absolute path or one with a ".." part fails.
  static bool checkMD5ForFiles(std::string folder,
                               std::map<std::string, std::string> files);
  // Empty when the file does not open.
  static std::string fileMD5(std::string path);

  static bool fileExists(std::string path);
  static bool isDirectory(std::string path);
  static bool fileExistsAtPath(std::string path, bool* is_folder);
  static int64_t fileModificationTime(std::string path);

  // The text after the last "." of the whole text; empty without one.
  static std::string pathSuffix(std::string path);
  // The suffix of a download URL's path (query and fragment dropped), kept
  // only when it is 1 to 16 ASCII letters and digits; empty otherwise.
  static std::string urlSuffix(const std::string& url);
  // A name that stays one entry of its folder: not empty, "." or "..", and
  // without "/", "\" or NUL.
  static bool isSafeFileName(const std::string& name);

  static std::string replaceAll(std::string text,
                                std::string search,
                                std::string replacement);
  static std::vector<std::string> split(const std::string& text,
                                        char separator);
  static std::string toLower(std::string text);
  // Runs the task now, here. Throws std::bad_function_call for an empty one.
  static void runBlock(std::function<void()> task);
};
