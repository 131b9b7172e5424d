// Tests only: a page of the test's own in a window of a real application
// (the main window unless told), run until the page ends the run.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "webshell/app.h"

namespace tavelin::testing {

// Serves `html` as testpage://page/index.html, opens it in the window
// labelled `label` and runs `app` until the page (or a command it calls) ends
// the run; the run's exit code. A page that never ends it fails the test after
// 60 s with `late` and stops the run with code 7, so that it never holds the
// suite.
inline int RunTestPage(webshell::App& app,
                       std::string html,
                       const std::string& late,
                       const std::string& label = "main") {
  app.RegisterUriScheme("testpage", [html = std::move(html)](
                                        const webshell::SchemeRequest&,
                                        webshell::SchemeResponder responder) {
    webshell::SchemeResponse response;
    response.content_type = "text/html";
    response.body = html;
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
