// The launch page: the application's version, the state of the library
// stack and the theme, all asked of the shell; nothing from the network.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const show = (id, text) => {
    document.getElementById(id).textContent = text;
  };

  if (!shell) {
    show("version", "unknown");
    show("pkg", "unknown");
    show("library", "not reachable");
    return;
  }
  shell.invoke("get_app_info", {}).then((info) => {
    show("version", info.app_full_version);
    show("pkg", info.pkg_version || "built in");
    show("library", info.library_running ? "running" : "stopped");
  }, (error) => {
    show("library", "error: " + (error && error.message));
  });
  // A sign-in for the local service stand-in only: it takes any user and
  // token. The token is made fresh for each sign-in, so no credential is
  // built into the page, and is never shown; the real service refuses it.
  document.getElementById("standin-sign-in").addEventListener("click", () => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    const token = "standin-" +
        Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    shell.invoke("login_success", {
      login_info: {mv_user: "standin-user", user_id: "standin-user",
                   token: token, nickname: "Stand-in test user"},
    }).then(() => {
      show("standin-user", "Signed in as the stand-in's test user.");
    }, (error) => {
      show("standin-user", "Sign-in failed: " + (error && error.message));
    });
  });
  window.followThemeSetting(shell);
})();
