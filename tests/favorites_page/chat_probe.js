// Added to the built-in chat page by the test: signs in with the page's
// stand-in button, ticks three conversations in the history pane's
// selection mode and adds them to the favorites as one batch, then follows
// the pane's link to the favorites page. What the pane said of the batch
// goes out through the shell's "log" command.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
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
  const batches = () => Number($("history").dataset.batches || 0);
  async function main() {
    if (!await until(() => !$("sign-in").hidden || !$("history").hidden)) {
      return;
    }
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    if (!await until(() => !$("history").hidden &&
                           document.querySelectorAll(
                               "#history-list .history-item").length >= 3 &&
                           $("history-select"))) {
      return;
    }
    $("history-select").click();
    await until(() => $("history").dataset.selecting === "true");
    const rows = Array.from(document.querySelectorAll(
        "#history-list .history-item")).slice(0, 3);
    for (const row of rows) {
      const before = Number($("history").dataset.selectedCount || 0);
      row.querySelector(".history-open").click();
      await until(() => Number($("history").dataset.selectedCount || 0) >
                        before);
    }
    const ticked = rows.map((row) => row.dataset.id);
    await until(() => !$("history-favorite").disabled);
    const done = batches();
    $("history-favorite").click();
    await until(() => batches() > done);
    await shell.invoke("log", {level: 3, message: "favorites_batch " +
        JSON.stringify({ids: ticked,
                        status: $("history-status").textContent})});
    $("history-favorites").click();
  }
  main().catch(() => $("history-favorites").click());
})();
