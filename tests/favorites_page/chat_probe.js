// Added to the built-in chat page by the test: signs in with the page's
// stand-in button, ticks three conversations in the history pane's
// selection mode and adds them to the favorites as one batch, then ticks a
// fourth alone and deletes it (the confirm dialog escaped, then cancelled,
// then confirmed), then follows the pane's link to the favorites page.
// What the pane said of the batch and of the delete goes out through the
// shell's "log" command. Opened again from a
// favorite (the address names a conversation), it tells instead which
// conversation the chat and the history pane show, and holds still for a
// screenshot.
(function () {
  "use strict";
  const asked = new URLSearchParams(window.location.search).get(
      "conversation");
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
  function shownIn() {
    const chat = document.querySelector(
        "#history-list [aria-selected='true']");
    const pane = Array.from(document.querySelectorAll(
        "#history-list .history-open[aria-current='true']"));
    return {
      chat: chat ? chat.dataset.id : "",
      history: pane.map((b) => b.parentElement.dataset.id),
      turns: $("transcript") ? $("transcript").children.length : 0,
      address: window.location.search,
    };
  }
  async function opened() {
    // The chat shows the conversation as the history pane marks it; its
    // turns (none in the stand-in's set) take a moment more.
    await until(() => shownIn().history.includes(asked));
    await sleep(1000);
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "favorite_conversation.png"})});
    await sleep(2500);
    await shell.invoke("log", {level: 3, message: "favorite_opened " +
        JSON.stringify(Object.assign({asked: asked}, shownIn()))});
  }
  const shown = (e) => !!e && e.getClientRects().length > 0;
  const confirm = () => $("history").dataset.confirm || "";
  function dialog() {
    return {
      shown: shown($("history-confirm")),
      title: $("history-confirm-title").textContent,
      focus: document.activeElement ? document.activeElement.id : "",
      rows: document.querySelectorAll("#history-list .history-item").length,
      selected: Number($("history").dataset.selectedCount || 0),
    };
  }
  // The fourth row alone, deleted only once the dialog says so.
  async function deleteOne() {
    const out = {};
    $("history-select-done").click();
    await until(() => $("history").dataset.selecting === "false");
    $("history-select").click();
    await until(() => $("history").dataset.selecting === "true");
    const row = document.querySelectorAll("#history-list .history-item")[3];
    out.id = row.dataset.id;
    row.querySelector(".history-open").click();
    await until(() => Number($("history").dataset.selectedCount || 0) === 1 &&
                      !$("history-delete").disabled);
    const before = batches();
    $("history-delete").click();
    await until(() => confirm() === "open");
    out.asked = dialog();
    document.activeElement.dispatchEvent(new KeyboardEvent(
        "keydown", {key: "Escape", bubbles: true, cancelable: true}));
    await until(() => confirm() === "cancelled");
    await sleep(300);
    out.escaped = Object.assign(dialog(), {batches: batches() - before});
    $("history-delete").click();
    await until(() => confirm() === "open");
    $("history-confirm-cancel").click();
    await until(() => confirm() === "cancelled");
    await sleep(300);
    out.cancelled = Object.assign(dialog(), {batches: batches() - before});
    $("history-delete").click();
    await until(() => confirm() === "open");
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "history_confirm.png"})});
    await sleep(2500);
    $("history-confirm-delete").click();
    await until(() => batches() > before &&
                      $("history").dataset.loading === "false");
    out.deleted = {status: $("history-status").textContent,
                   shown: shown($("history-confirm")),
                   ids: Array.from(document.querySelectorAll(
                       "#history-list .history-item")).map(
                       (e) => e.dataset.id)};
    await shell.invoke("log", {level: 3, message: "history_delete " +
        JSON.stringify(out)});
  }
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
                        titles: rows.map((row) =>
                            row.querySelector(".history-title").textContent),
                        status: $("history-status").textContent})});
    await deleteOne();
    $("history-favorites").click();
  }
  if (asked !== null) {
    opened().catch((e) => shell.invoke("log", {level: 3,
        message: "favorite_opened " + JSON.stringify(
            {asked: asked, error: String(e && e.message)})}));
  } else {
    main().catch(() => $("history-favorites").click());
  }
})();
