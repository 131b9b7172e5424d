// Paths, file queries and small whole-file operations.
//
// Paths are UTF-8 texts and '/' is the only separator. Nothing here throws:
// failures come back as results, and each function says which form its
// result takes. The forms differ on purpose, because callers read them
// differently:
//   - yes/no questions and operations whose callers only test success answer
//     bool;
//   - operations whose callers log or keep the reason answer int: 0 on
//     success, else a positive errno value (ENOENT, EACCES, ...); only
//     GetFileInformation answers a negative one, as its callers test for
//     "negative";
//   - GetFileLength has two forms: the one with an out parameter answers
//     bool (true, i.e. non-zero, on success), the one without answers the
//     length or a negative number on failure. Both fit every caller: those
//     that test "non-zero" or only log the answer, and those that test for a
//     negative length.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace util::file {

// --- Path texts --------------------------------------------------------------

// `path` with one '/' at its end (added when missing). An empty path stays
// empty: it must never turn into the root directory.
std::string EnsureDirPathWithSlash(const std::string& path);

// The directory `dir`/`child`/, ending with '/'. Separators at the seam are
// merged, so "a/" and "/b" give "a/b/". An empty `dir` gives `child`/.
std::string MakeChildDirPath(const std::string& dir, const std::string& child);

// The file `dir`/`name`, joined by exactly one '/'. An empty `dir` gives
// `name` unchanged (a relative path); an empty `name` gives `dir`.
std::string MakeFilePath(const std::string& dir, const std::string& name);

// The parent directory of `path`, without a trailing '/': "a/b/c" and
// "a/b/c/" both give "a/b". "/a" gives "/", and a bare name gives "".
std::string GetParentDir(const std::string& path);

// The text after the last '.' of the last path component, without the dot
// and with its case kept: "a/x.Log.ZIP" gives "ZIP"; "a.b/c" gives "".
std::string GetFileExtName(const std::string& path);

// --- Queries
// -------------------------------------------------------------------

// Whether anything (file, directory, ...) exists at `path`; symbolic links are
// followed, so a dangling link does not exist.
bool IsFileExist(const std::string& path);
// Whether `path` is a directory (links followed).
bool IsDirectory(const std::string& path);

// The length of the regular file at `path` (links followed).
// true on success; on failure `length` is left as it was.
bool GetFileLength(const std::string& path, uint64_t& length);
// The same as a number: the length, or a negative number on failure.
int64_t GetFileLength(const std::string& path);

// Whether the caller may access `path` in `mode`: a sum of 4 (read),
// 2 (write) and 1 (execute); 0 asks only whether the path exists.
bool AccessFile(const std::string& path, int mode);

// Sizes and times of one file (links followed). Times are whole seconds
// since the epoch. `create_time` is the birth time where the file system
// records it, else the modification time.
struct BasicFileInfo {
  uint64_t file_size = 0;
  uint64_t access_time = 0;
  uint64_t change_time = 0;  // last change of the file's metadata
  uint64_t modify_time = 0;  // last change of its content
  uint64_t create_time = 0;
};
// 0 on success; a negative errno value on failure (`info` untouched).
int GetFileInformation(const std::string& path, BasicFileInfo& info);

// Calls `visit` for each entry of the directory `dir` (not its
// sub-directories), in no particular order, with the entry's full path and
// whether it is a regular file (symbolic links are not followed, so a link is
// never a file). Setting `stop` ends the walk. false when `dir` cannot be
// read.
using EnumDirCallback =
    std::function<void(const std::string& path, bool is_file, bool& stop)>;
bool EnumDir(const std::string& dir, const EnumDirCallback& visit);

// --- Changes
// ---------------------------------------------------------------------

// Creates the directory `dir` with any missing parents. true when it exists
// afterwards; most callers ignore the answer.
bool EnsureDirExist(const std::string& dir);

// Removes one file (or symbolic link, never its target); a directory is
// refused. 0 or errno.
int RemoveFile(const std::string& path);
// Removes the directory `path` with everything below it; links inside are
// removed, never followed. 0 or errno (ENOENT when nothing is there).
int RemoveDir(const std::string& path);

// Copies the content of `src` to `dst`, replacing a file already at `dst`.
// Note the order: destination first. true on success.
bool FileCopy(const std::string& dst, const std::string& src);

// Sets the permission bits of `path` (e.g. 0600). true on success.
bool ChmodFile(const std::string& path, int mode);

// --- Contents
// ---------------------------------------------------------------------

// Reads from the file at `path`, starting at byte `offset`:
//   - when `out` is empty, everything up to the end, and `out` is sized to it;
//   - otherwise exactly `out.size()` bytes into `out`.
// 0 on success; else errno (EINVAL for a negative offset, EIO when the file
// ends before `out` is full). On failure `out` keeps its size; bytes that were
// not read keep their value.
int ReadFileContent(const std::string& path,
                    int64_t offset,
                    std::vector<uint8_t>& out);

// Files of the application's own resources (see util/file/app_res.h): the
// resource embedded under `name`, or, when none is, the file at the path
// `name` (resources that the application wrote out to disk are read back
// through the same calls). Both answer 0 on success, else errno; reading
// follows the rules of ReadFileContent.
int GetAppResFileLength(const std::string& name, uint64_t& length);
int ReadAppResFileContent(const std::string& name,
                          int64_t offset,
                          std::vector<uint8_t>& out);

// Streams over a UTF-8 path. std::ios::out (resp. in) is always added to
// `mode`; an output stream without std::ios::app starts an empty file. Test
// is_open() on the result.
std::ofstream CreateOfStream(const std::string& path,
                             std::ios_base::openmode mode);
std::ifstream CreateIfStream(const std::string& path,
                             std::ios_base::openmode mode);

}  // namespace util::file
