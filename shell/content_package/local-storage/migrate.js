// The copy's target. The pages' storage already shares this origin, so
// nothing moves: the copy is recorded once, and the shell closes both
// helper windows.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  if (shell) {
    shell.invoke("local_storage_migrate_v1_done", {});
  }
})();
