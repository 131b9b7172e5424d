// Built-in pages follow the user's theme setting ("light", "dark", or the
// system's): read once from the shell, then on every change it announces;
// with "system" a change of the desktop's preference shows at once.
(function () {
  "use strict";

  let current = "system";
  const systemDark = window.matchMedia("(prefers-color-scheme: dark)");

  function apply(setting) {
    current = setting === "dark" || setting === "light" ? setting : "system";
    const dark = current === "dark" ||
                 (current === "system" && systemDark.matches);
    document.documentElement.classList.toggle("dark", dark);
  }

  function settingOf(value) {
    return typeof value === "string" ? value : (value && value.theme);
  }

  // `onSetting`, when given, hears the setting each time it is applied.
  // Returns the function that shows a setting this page just chose.
  window.followThemeSetting = function (shell, onSetting) {
    const take = (value) => {
      apply(settingOf(value));
      if (onSetting) onSetting(current);
    };
    shell.invoke("get_theme_setting", {}).then(
        (answer) => take(answer && answer.data), () => take("system"));
    shell.event.listen("bridge_api://tavelin_theme_setting_changed",
                       (event) => take(event.payload));
    systemDark.addEventListener("change", () => apply(current));
    return take;
  };
})();
