// Built-in pages follow the user's theme setting ("light", "dark", or the
// system's): read once from the shell, then on every change it announces.
(function () {
  "use strict";

  function apply(setting) {
    let dark = false;
    if (setting === "dark") {
      dark = true;
    } else if (setting !== "light") {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    }
    document.documentElement.classList.toggle("dark", dark);
  }

  function settingOf(value) {
    return typeof value === "string" ? value : (value && value.theme);
  }

  window.followThemeSetting = function (shell) {
    shell.invoke("get_theme_setting", {}).then(
        (answer) => apply(settingOf(answer && answer.data)),
        () => apply("system"));
    shell.event.listen("bridge_api://tavelin_theme_setting_changed",
                       (event) => apply(settingOf(event.payload)));
  };
})();
