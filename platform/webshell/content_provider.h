// Pages served from a content package: a folder or a zip archive, read
// through one ContentProvider interface, and the URI-scheme handler that
// answers requests from it with MIME types and a content-security policy.
//
// Request paths are confined to the package: a path with a ".." or "."
// segment, a backslash, an encoded "/" or NUL, or one that leaves the folder
// through a symbolic link is refused (403); a path that names nothing is 404.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/uri_scheme.h"

namespace webshell {

enum class ContentStatus { kOk, kNotFound, kForbidden, kError };

// Read-only access to the files of one package. Thread-safe; a reader it
// opens may outlive it and is read from one thread at a time.
class ContentProvider {
 public:
  virtual ~ContentProvider() = default;
  // Opens the file at `path` (relative, "/"-separated, already checked with
  // IsSafeContentPath) to be read front to back in pieces; `size` receives
  // its length. The reader fails a read when the file turns out damaged.
  virtual ContentStatus Open(std::string_view path,
                             std::unique_ptr<SchemeBodyReader>* reader,
                             uint64_t* size) const = 0;
  // Reads the whole file at `path` into `out`.
  ContentStatus Read(std::string_view path, std::string* out) const;
};

// A folder on disk; its real path is fixed when it is opened. Null, with
// `error` set, when `dir` is not a readable directory.
std::unique_ptr<ContentProvider> OpenFolderContent(const std::string& dir,
                                                   std::string* error);
// A zip archive, entries found by exact name. Null, with `error` set, when
// the file is not a readable zip archive or holds an entry that is neither
// a file nor a folder (a symbolic link, named in `error`).
std::unique_ptr<ContentProvider> OpenZipContent(const std::string& zip_path,
                                                std::string* error);

// Whether `path` is a relative package path that stays inside the package:
// non-empty, no leading "/", no empty, "." or ".." segment, no backslash or
// NUL.
bool IsSafeContentPath(std::string_view path);

// The MIME type for the suffix of `path` (letter case ignored);
// "application/octet-stream" when unknown.
std::string MimeTypeForPath(std::string_view path);

struct ContentSchemeOptions {
  // Only requests to this host are served (others 404); empty: any host.
  std::string host;
  // Sent as the Content-Security-Policy header of every page; empty: none.
  std::string content_security_policy;
};

// The response to `uri` from `provider`: 200 with the file, 403 for a path
// that would leave the package, 404 for one that names nothing, 500 when
// reading fails. A path ending in "/" (or the bare host) serves its
// "index.html". Files up to kWholeBodyLimit come whole in `body`; larger
// ones come as a `body_reader` that reads them as the engine asks.
inline constexpr uint64_t kWholeBodyLimit = 256 * 1024;
SchemeResponse ServeContent(const ContentProvider& provider,
                            std::string_view uri,
                            const ContentSchemeOptions& options);

// A scheme handler that answers with ServeContent, reading on a thread of
// its own so that the main thread never waits for the disk.
UriSchemeHandler MakeContentSchemeHandler(
    std::shared_ptr<const ContentProvider> provider,
    ContentSchemeOptions options);

}  // namespace webshell
