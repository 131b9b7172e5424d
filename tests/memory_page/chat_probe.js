// Added to the built-in chat page by the test: signs in with the page's
// stand-in button, then follows the history pane's link to the memory page.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function until(test) {
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    return false;
  }
  async function main() {
    if (!await until(() => !$("sign-in").hidden || !$("history").hidden)) {
      return;
    }
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    if (!await until(() => !$("history").hidden && $("history-memory"))) {
      return;
    }
    $("history-memory").click();
  }
  main().catch(() => $("history-memory").click());
})();
