// The web content package every window's pages come from, and the content
// protocol "halvenor://tavelin/" that serves it.
//
// A package is a folder or a zip archive with "version.json" at its root.
// The loader opens the downloaded package the caller names when it opens,
// else the first installed one: "content.pkg" in the application root's
// Global/Packages, then the package installed beside the executable
// (share/tavelin/content.pkg, else the folder share/tavelin/content, one
// level above the executable's folder, in the build tree as after
// installation). Without any usable package the application cannot show a
// page: it reports "content_pkg_corruption", tells the user to reinstall
// and ends with status 0.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell_error.h"
#include "records/payload_records.h"
#include "webshell/content_provider.h"
#include "webshell/uri_scheme.h"

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::content {

inline constexpr char kContentScheme[] = "halvenor";
inline constexpr char kContentHost[] = "tavelin";

// "halvenor://tavelin/".
std::string content_url_prefix();
// The address of a page of the package ("" gives the bare prefix).
std::string content_page_url(std::string_view page_path);

struct ContentLoader {
  // The whole "version.json" (invalid UTF-8 replaced); empty when unreadable.
  std::string version;
  std::string url_prefix;
  // Opened from the downloaded path.
  bool is_dynamic = false;
  // The open package and its path, behind their own lock.
  mutable std::shared_mutex reader_lock;
  std::shared_ptr<const webshell::ContentProvider> reader;
  std::string reader_path;
};

// The loaded package, shared by the content protocol's requests (readers)
// and a later reload (writer).
struct LockedContent {
  std::shared_mutex lock;
  std::unique_ptr<ContentLoader> loader;
};
using ContentPackageHolder = std::shared_ptr<LockedContent>;

struct LoadOptions {
  // The installed places, in order; empty: installed_package_candidates().
  std::vector<std::string> installed;
  // Called when no package can be opened; must not return. Default:
  // report_alert_exit_app.
  std::function<void()> on_unusable;
};

// The installed places of the running executable.
std::vector<std::string> installed_package_candidates();

// The file `name` (a plain name, no folder) of the first installed package
// among `candidates` that is a folder holding it as a regular file, for
// what the library opens by path (the call's music); empty when none does
// or the name is not plain. An archive package holds no file of the system.
std::string installed_content_file(std::string_view name,
                                   const std::vector<std::string>& candidates);

// Opens the downloaded package when given and usable, else the first
// installed one. Does not return when none opens.
std::unique_ptr<ContentLoader> load_content_package(
    const std::optional<std::string>& downloaded_path,
    const LoadOptions& options = {});

// Opens `downloaded_path` (else the installed package, as
// load_content_package does) and puts it in place of `loader`'s package:
// reader, path, URL prefix, version text and whether it is the download.
// The caller holds the package holder's lock for writing. Every reload
// advances content_zip_version(). Does not return when no package opens.
ShellResult<void> reload_content(
    ContentLoader& loader,
    const std::optional<std::string>& downloaded_path,
    const LoadOptions& options = {});
// How many times the package has been reloaded in this process.
uint32_t content_zip_version();

// The current reader's path; empty when its lock is unusable.
std::string content_package_path(const ContentLoader& loader);

// The answer to one request of the content protocol: 200 with the entry,
// its type and "Access-Control-Allow-Origin: *"; 404 (empty body) for an
// entry that is missing or would leave the package. Entries up to
// webshell::kWholeBodyLimit come whole in `body`; larger ones as a
// `body_reader` that inflates them as the engine reads.
webshell::SchemeResponse serve_content_request(const ContentLoader& loader,
                                               std::string_view uri);

// The protocol's handler: each request is answered on the shell's runtime
// under the holder's read lock.
webshell::UriSchemeHandler make_content_protocol_handler(
    ContentPackageHolder holder);

// Keeps the start's package for the rest of the process (the content
// update reloads it). A second call is a programming error: "content_loader
// init failed".
void init_content_loader(ContentPackageHolder holder);
// The kept package; null before init_content_loader.
ContentPackageHolder content_loader_holder();

// The application state's content records, each behind its own lock. A
// setter whose lock is unusable drops the value (the record's setter says
// so on the standard error stream); a getter then answers nothing.
void set_content_version_info(appstate::AppState& state,
                              std::optional<records::ContentInfo> info);
std::optional<records::ContentInfo> get_content_version_info(
    appstate::AppState& state);
void set_pending_content_text(appstate::AppState& state,
                              std::optional<std::string> text);
std::optional<std::string> get_pending_content_text(appstate::AppState& state);

// Reports "content_pkg_corruption", tells the user that the application has
// to be reinstalled and ends the process with status 0.
[[noreturn]] void report_alert_exit_app();

}  // namespace tavelin::content
