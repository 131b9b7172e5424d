// What the shell does with the outcome of the main window's creation: a
// launch step either way; on failure a message box that names the system's
// web engine and offers its download page, after which the process ends
// (OK) or the start goes on without a usable main window (Cancel). Main
// thread.
#pragma once

#include <string>

#include "bridge/shell_error.h"

namespace tavelin::web_engine_check {

// The download page of the web engine offered on failure: the environment
// variable TAVELIN_WEB_ENGINE_DOWNLOAD_URL when it holds an http(s) address,
// else the default.
std::string web_engine_download_url();

void on_webview2_created(const ShellResult<void>& outcome);

}  // namespace tavelin::web_engine_check
