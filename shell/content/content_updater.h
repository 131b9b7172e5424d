// Which content package a start serves: the downloaded one recorded by the
// last accepted update, when it was made for this very shell version and its
// file still has the recorded digest, else the installed one. Every step of
// that road is reported as the analytics event "update_trace".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/dynamic_resource.h"
#include "bridge/shell_error.h"
#include "content/content_loader.h"
#include "records/payload_records.h"

namespace tavelin::appstate {
class AppState;
}
namespace webshell {
class App;
}

namespace tavelin::content {

// The common store's key of the recorded downloaded package.
inline constexpr char kContentPkgCacheKey[] = "content_pkg_path";

// Dotted versions compared part by part as unsigned numbers (a part that is
// empty, not a number or too large counts as 0); a longer list that the
// shorter one begins is greater. <0, 0, >0.
int compare_versions(std::string_view a, std::string_view b);

// The record of the installed package.
records::ContentInfo local_content_info(std::string_view full_version);

// The public key downloaded content packages must be signed with: the
// Base64 of the minisign public-key file. Set by the start (tests set their
// own); until then the library's data string "dkey_update_public_key" is
// read. Empty: no downloaded package verifies. Any thread.
void set_content_public_key(std::string key);
std::string content_public_key();

// Whether `signature` (the Base64 of a minisign signature file) verifies the
// package file at `path`, read once from one open descriptor, with
// content_public_key(), and its trusted comment names "pkg_version:"
// `pkg_version`, "app_version:" `app_version` and "file:content.pkg". The
// error says why not ("content signature invalid: " + the reason). With
// `md5`, a package that verifies also gives the MD5 of the bytes verified,
// from the same read.
ShellResult<void> verify_content_signature(const std::string& path,
                                           std::string_view signature,
                                           std::string_view pkg_version,
                                           std::string_view app_version,
                                           std::string* md5 = nullptr);

// The choice for the stored record text (JSON, or empty). A downloaded
// package is chosen only when its file has the recorded digest and its
// recorded signature verifies.
records::ContentInfo choose_content_info(std::string_view stored_text,
                                         std::string_view full_version);

// "pkg_version" of the record's version data; NotFound ("Missing
// pkg_version") otherwise.
ShellResult<std::string> get_pkg_version(const records::ContentInfo& info);

// "update_trace" with MV50 "HotFix", MV51 the step and MV52 the detail when
// there is one.
void report_update_trace(std::string_view step,
                         const std::optional<std::string>& detail);

// What a start serves: the choice, the loader opened for it, and the record
// completed with the loader's real path and version data. Sets the data
// strings "dkey_pkg_version" and "dkey_use_dynamic_content".
struct StartContent {
  records::ContentInfo info;
  ContentPackageHolder holder;
};
StartContent load_start_content(std::string_view full_version,
                                const LoadOptions& options = {});

// Records an accepted downloaded package (its record's JSON text) for the
// next start; "set KEY_CONTENT_PKG_CACHE failed" when the store refuses.
ShellResult<void> record_content_for_next_start(const std::string& record_text,
                                                const std::string& version);

// Whether a notice of the downloaded content package ("web_content_pkg")
// brings a package to apply, and its record. Refused, with the error naming
// why and nothing stored: a file that does not open as a package (only the
// notice's path is tried: a bad download never falls back to, or ends with,
// another package), a missing or mis-bound signature (`extra_data` is
// {"signature": Base64 of the signature file}), a version text that is not
// JSON, a record equal to the stored one, and a package not newer than
// `current`. The stored record is read from the common store.
ShellResult<records::ContentInfo> accept_content_notice(
    const bridge::DynamicResourceNotice& notice,
    std::string_view full_version,
    const std::optional<records::ContentInfo>& current);

// Hands an accepted record on: it becomes the pending content text of
// `state`, is recorded for the next start, and a content update task starts
// in place of any earlier one (which ends). The task waits for a quiet
// period in which the user does not look at the application (a wake-up,
// below, starts it afresh after a pause), then reloads the package with
// reload_content_package; a reload refused because the user looks (the
// main window has the focus, another window shows) waits another whole
// period. Needs the application handle; without it nothing happens.
void execute_content_update(appstate::AppState& state,
                            const records::ContentInfo& accepted);

// One attempt of the task: false (try again later) while "main" has the
// focus, another window is visible, or the loader is not there; else the
// last record is chosen again (digest and signature checked), the loader
// reloaded from it, and, when the digest differs from what is served, it
// becomes the current content, every page reloads and the data strings
// "dkey_pkg_version" and "dkey_use_dynamic_content" follow; true. Not on
// the main thread (it waits for it).
bool reload_content_package(webshell::App& app, appstate::AppState& state);

// Sets the receivers of the library's dynamic-resource notices: the content
// package's are accepted and executed against `state` (which outlives the
// process's notices), every other resource's reach every page as
// "bridge_api://dynamic_resource_updated". The library's delivery must not
// wait, and reading a whole package to check its signature does: each
// content notice is checked on the content checker's one worker, in the
// order the notices came, and its verdict handed to
// execute_content_update there.
void init_dynamic_resource_handlers(appstate::AppState& state);

// Ends the content checker: a check under way finishes, waiting notices are
// dropped, and later ones are logged and dropped. Before the library stops
// (a check reads its stores). Not from the checker's worker.
void stop_content_checks();

// The wake-up of the waiting content update: the user looked at the
// application (the main window's focus changed, or "launchbox" or "sysmenu"
// showed or hid), so the update waits a whole quiet period again. A wake-up
// given while nobody waits is kept, at most one, and ends the next wait at
// once. Any thread.
void wake_content_update();
// Waits up to `timeout` for a wake-up; true when one came (it is used up).
bool wait_for_content_update_wakeup(std::chrono::milliseconds timeout);

// Every web-view window the shell makes is announced here: "launchbox" and
// "sysmenu" then wake the content update whenever they show or hide. Main
// thread.
void on_window_created(const std::string& label);
void on_window_visible_changed(const std::string& label, bool visible);

}  // namespace tavelin::content
