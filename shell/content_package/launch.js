// The launch page: the application's version, the state of the library
// stack and the theme, all asked of the shell; nothing from the network.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const show = (id, text) => {
    document.getElementById(id).textContent = text;
  };

  function applyTheme(setting) {
    let dark = false;
    if (setting === "dark") {
      dark = true;
    } else if (setting !== "light") {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    }
    document.documentElement.classList.toggle("dark", dark);
  }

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
  shell.invoke("get_theme_setting", {}).then((answer) => {
    const data = answer && answer.data;
    applyTheme(typeof data === "string" ? data : (data && data.theme));
  }, () => applyTheme("system"));
  shell.event.listen("bridge_api://tavelin_theme_setting_changed", (event) => {
    const payload = event.payload;
    applyTheme(typeof payload === "string" ? payload : payload && payload.theme);
  });
})();
