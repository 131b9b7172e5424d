// Tests only: a page of the test's own in a window of a real application
// (the main window unless told), run until the page ends the run.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "webshell/app.h"

namespace tavelin::testing {

// Serves `html` as testpage://page/index.html, opens it in the window
// labelled `label` and runs `app` until the page (or a command it calls) ends
// the run; the run's exit code. A page that never ends it fails the test after
// 60 s with `late` and stops the run with code 7, so that it never holds the
// suite. With `scripts`, the page's other addresses are the scripts of that
// folder (a package's modules beside the page); without, every address
// answers `html`.
inline int RunTestPage(webshell::App& app,
                       std::string html,
                       const std::string& late,
                       const std::string& label = "main",
                       const std::string& scripts = "") {
  app.RegisterUriScheme("testpage", [html = std::move(html), scripts](
                                        const webshell::SchemeRequest& request,
                                        webshell::SchemeResponder responder) {
    constexpr std::string_view kPrefix = "testpage://page/";
    webshell::SchemeResponse response;
    response.content_type = "text/html";
    response.body = html;
    const std::string_view uri = request.uri;
    if (!scripts.empty() && uri.substr(0, kPrefix.size()) == kPrefix &&
        uri.substr(kPrefix.size()) != "index.html") {
      const std::string name(uri.substr(kPrefix.size()));
      std::ifstream in(scripts + "/" + name, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      response.content_type = "text/javascript";
      response.body = text.str();
      if (!in || name.find("..") != std::string::npos) {
        response.status = 404;
        response.body.clear();
      }
    }
    responder.Respond(std::move(response));
  });
  std::string error;
  webshell::WindowOptions options;
  options.url = "testpage://page/index.html";
  if (!app.CreateWindow(label, options, &error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  const guint guard = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        static_cast<webshell::App*>(data)->Exit(7);
        return G_SOURCE_REMOVE;
      },
      &app);
  const int code = app.Run();
  if (code == 7)
    ADD_FAILURE() << late;
  else
    g_source_remove(guard);
  return code;
}

}  // namespace tavelin::testing
