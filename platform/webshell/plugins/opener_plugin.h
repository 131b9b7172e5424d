// The opener plugin: "plugin:opener|<command>" opens URLs and files with an
// application of the system and shows files in the file manager.
//
//   open_url {url, with?}            opens `url` (scheme:...) with `with` or
//                                    the default application
//   open_path {path, with?}          opens the file or folder `path`
//                                    (absolute) likewise
//   reveal_item_in_dir {path}        shows `path` selected in its folder
//                                    (the file manager's ShowItems over the
//                                    session bus; without one, the folder is
//                                    opened), when the path entries allow
//                                    it (a grant without any allows no
//                                    path); a refused path answers "no such
//                                    file or folder: <path>", as a missing
//                                    one does
// Each answers null once the application was started. "file:" URLs are
// refused by open_url: local files are opened by path, under path entries.
//
// Scope entries: {url: glob, app?} for open_url, {path: pattern, app?} for
// the two path commands (patterns as in webshell/plugins/path_scope.h; the
// path is resolved, links included, before it is matched). URL globs are
// UNIX globs over the whole URL ("https://*" reaches every HTTPS URL); in a
// pattern with a path, the scheme and host part and the path part are
// matched apart, so a star in the host never spans into the path. A
// deny entry that matches refuses; else the first allow entry that matches
// and permits the application decides. `app` null, false or absent: the
// default application only; true: any application; a text: that
// application (also when the page names none). Refusals answer
// "url not allowed by the opener scope: <url>",
// "path not allowed by the opener scope: <path>" or
// "application not allowed by the opener scope: <app>".
//
// Applications are started directly with an argument vector (the default
// one is "xdg-open"), never through a shell: an application is a program
// name looked up on PATH, or an absolute program path, and the URL or path
// is its one argument. An embedder may take over the URLs that go to the
// default application (OpenerPluginOptions::open_url_with_default); the
// checks above are made first all the same.
#pragma once

#include <functional>
#include <string>

#include "webshell/command.h"

namespace webshell {

class App;

struct OpenerPluginOptions {
  // When set, open_url hands a URL that its checks let open with the
  // default application to this function instead of starting "xdg-open",
  // and answers what it answers. Main thread. A URL opened with a named
  // application is still started by the plugin.
  std::function<InvokeResult(const std::string& url)> open_url_with_default;
};

// Registers the commands on `app` (main thread). Names already taken are
// left to their existing handlers.
void RegisterOpenerPlugin(App& app, OpenerPluginOptions options = {});

}  // namespace webshell
