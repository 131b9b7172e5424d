// Added to the built-in favorites page by the test. It drives the page as a
// person would: reads the first page, loads the next one and at once asks
// again (refused as too frequent), scrolls to the last page and once more
// at the end, opens a favorite, removes one, refreshes while the stand-in
// fails the list, and opens the conversations tab, where the batch of three
// history conversations that the chat page's probe added from the history
// pane is listed, and opens that favorite's detail, which offers the
// conversations it was saved from. It hands what the page showed after
// each step out through the shell's "log" command in the chat road test
// page's line format, holds still once for a screenshot, and then opens
// the first of those conversations: the chat page's probe tells what the
// chat showed.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {steps: [], cases: {}};
  let thenOpen = null;
  const summary = {ok: true, problems: []};
  const count = (name) => Number(document.body.dataset[name] || 0);

  async function until(test) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(50);
    }
    return false;
  }

  function snapshot(name) {
    const items = Array.from(document.querySelectorAll("#fav-list .fav-item"));
    seen.steps.push({
      name: name,
      answers: count("answers"),
      ids: items.map((e) => e.dataset.id),
      titles: items.map((e) => e.querySelector(".fav-title").textContent),
      descs: items.map((e) => e.querySelector(".fav-desc").textContent),
      status: $("fav-status").textContent,
      error: $("fav-status").classList.contains("error"),
      more_hidden: $("fav-more").hidden,
      detail_hidden: $("fav-detail").hidden,
      detail: $("fav-detail-text").textContent,
      type: document.body.dataset.type,
      // Markup that could only come from server text read as HTML.
      foreign: document.querySelectorAll(
          ".favorites-app img, .favorites-app script").length,
      title: document.title,
    });
  }

  async function after(name, counter, target) {
    if (!await until(() => count(counter) >= target &&
                           document.body.dataset.loading !== "true")) {
      summary.ok = false;
      summary.problems.push(name + ": no " + counter + " " + target);
    }
    await sleep(150);
    snapshot(name);
  }

  function scrollToEnd() {
    const list = $("fav-list");
    list.scrollTop = list.scrollHeight;
    list.dispatchEvent(new Event("scroll"));
  }

  function parts(line, id) {
    const PART = 240;
    if (line.length <= PART) return [line];
    const n = Math.ceil(line.length / PART);
    const out = [];
    for (let k = 0; k < n; ++k) {
      out.push("chat_road_part " + id + " " + k + " " + n + " " +
               line.slice(k * PART, (k + 1) * PART));
    }
    return out;
  }

  async function handOut() {
    const lines = parts("chat_road_record " + JSON.stringify(seen),
                        "favorites");
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  async function main() {
    await after("first page", "answers", 1);
    // The next page at the start of a second, and at once one more: the
    // second falls in the same second (the library's own, where the test
    // lists the seconds its rule reads).
    await until(() => Date.now() % 1000 < 150);
    $("fav-more").click();
    await after("second page", "answers", 2);
    $("fav-more").click();
    await after("refused", "answers", 3);
    await sleep(1100);
    scrollToEnd();
    await after("last page", "answers", 4);
    scrollToEnd();
    await sleep(1500);
    snapshot("scrolled at the end");
    const second = document.querySelectorAll("#fav-list .fav-open")[1];
    if (second) second.click();
    await after("detail", "details", 1);
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "favorites_page.png"})});
    await sleep(2500);
    const first = document.querySelector("#fav-list .fav-remove");
    if (first) first.click();
    await after("removed", "removals", 1);
    $("fav-reload").click();
    await after("failed refresh", "answers", 5);
    document.querySelector(".fav-tabs [data-type='6']").click();
    await after("conversations", "answers", 6);

    // The batch's detail offers each of its conversations.
    const batch = document.querySelector("#fav-list .fav-open");
    if (batch) batch.click();
    if (!await until(() => count("details") >= 2)) {
      summary.ok = false;
      summary.problems.push("no detail of the batch");
    }
    const buttons = Array.from(
        document.querySelectorAll("#fav-detail-open .fav-open-conversation"));
    seen.cases.batch = {
      shown: !$("fav-detail-open").hidden &&
             $("fav-detail-open").getClientRects().length > 0,
      labels: buttons.map((b) => b.textContent),
      detail: $("fav-detail-text").textContent,
      conversations: buttons.map((b) => b.dataset.conversation),
    };
    thenOpen = buttons[0] || null;
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "favorites_batch_detail.png"})});
    await sleep(2500);
  }

  main().catch((e) => {
    summary.ok = false;
    summary.problems.push("probe: " + (e && e.message));
  }).finally(async () => {
    await handOut();
    // Last: the chat page takes this one's place.
    if (thenOpen) thenOpen.click();
  });
})();
