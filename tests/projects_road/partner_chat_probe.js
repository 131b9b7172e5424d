// Added to the built-in chat page by the partner page test: signs in as a
// person would and goes on to the projects page by the history pane's link.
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

  (async () => {
    await until(() => !$("sign-in").hidden || !$("history").hidden);
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    await until(() => !$("history").hidden);
    $("history-projects").click();
  })();
})();
