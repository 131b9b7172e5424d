// The tray's menu: drawn in the light or dark theme the shell reports for
// where it stands; its one entry ends the application.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  if (!shell) {
    return;
  }
  shell.invoke("get_menu_position_info", {}).then((info) => {
    const light = info && info.uses_light_theme;
    document.documentElement.classList.toggle("dark", light === false);
  }, () => {});
  document.getElementById("quit").addEventListener("click", () => {
    shell.invoke("tray_menu_exit_app", {});
  });
})();
