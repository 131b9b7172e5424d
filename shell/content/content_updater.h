// Which content package a start serves: the downloaded one recorded by the
// last accepted update, when it was made for this very shell version and its
// file still has the recorded digest, else the installed one. Every step of
// that road is reported as the analytics event "update_trace".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/shell_error.h"
#include "content/content_loader.h"
#include "records/payload_records.h"

namespace tavelin::content {

// The common store's key of the recorded downloaded package.
inline constexpr char kContentPkgCacheKey[] = "content_pkg_path";

// Dotted versions compared part by part as unsigned numbers (a part that is
// empty, not a number or too large counts as 0); a longer list that the
// shorter one begins is greater. <0, 0, >0.
int compare_versions(std::string_view a, std::string_view b);

// The record of the installed package.
records::ContentInfo local_content_info(std::string_view full_version);

// The choice for the stored record text (JSON, or empty).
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
