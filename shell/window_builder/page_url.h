// Addresses of the pages of the web content package, which the shell's
// custom scheme serves: every window is created on one of these.
#pragma once

#include <string>
#include <string_view>

#include "bridge/shell_error.h"

namespace tavelin::window {

// "halvenor://tavelin/", nothing else.
std::string content_url_prefix();

// The prefix followed by `page_path`, parsed as a URL; the normalised text,
// or InvalidParamWithNameValue("page_path", ...) when it does not parse.
ShellResult<std::string> build_content_url(std::string_view page_path);

// The address windows are created with for `page_path` ("launch.html",
// "tray-menu.html?x=1"); the empty path gives the bare prefix. A path that
// does not parse gives the bare prefix too, with an Error line: callers pass
// their own page names.
std::string content_page_url(std::string_view page_path);

}  // namespace tavelin::window
