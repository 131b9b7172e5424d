// Added to the chat page by the knowledge page test: signs in through the
// stand-in and follows the history pane's link to the projects page.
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
    await until(() => !$("sign-in").hidden || !$("history").hidden);
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    await until(() => !$("history").hidden);
    $("history-projects").click();
  }

  main();
})();
