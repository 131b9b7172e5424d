// Added to the built-in chat page by the test. It signs in with the page's
// stand-in button, then drives the history pane as a person would: reads
// the first page, scrolls to the end for the next pages (one of which the
// stand-in fails), scrolls once more at the end, refreshes the top twice
// (the first answer broken, the second with a new conversation), opens a
// conversation, and hands what the pane showed after each step out through
// the shell's "log" command in the chat road test page's line format. At
// two moments it says so ("chat_road_mark" with the picture's name) and
// holds still while the test takes a screenshot.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {steps: [], opened: []};
  const summary = {ok: true, problems: []};

  window.addEventListener("tavelin:open-conversation",
                          (event) => seen.opened.push(event.detail.id));

  function answers() {
    return Number($("history").dataset.answers || 0);
  }

  async function until(test) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    return false;
  }

  function snapshot(name) {
    const items = Array.from(document.querySelectorAll(
        "#history-list .history-item"));
    seen.steps.push({
      name: name,
      answers: answers(),
      ids: items.map((e) => e.dataset.id),
      pinned: items.map((e) => e.classList.contains("pinned")),
      tags: items.map((e) => e.querySelector(".history-when").dataset.tag),
      labels: items.map((e) => e.querySelector(".history-when").textContent),
      titles: items.map((e) => e.querySelector(".history-title").textContent),
      last: items.map((e) => e.querySelector(".history-last").textContent),
      status: $("history-status").textContent,
      error: $("history-status").classList.contains("error"),
      more_hidden: $("history-more").hidden,
      // Markup that could only come from server text read as HTML.
      foreign: document.querySelectorAll(
          "#history-list img, #history-list b, #history-list script").length,
    });
  }

  async function holdForShot(name) {
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: name})});
    await sleep(2500);
  }

  async function answered(count, name) {
    if (!await until(() => answers() >= count &&
                           $("history").dataset.loading !== "true")) {
      summary.ok = false;
      summary.problems.push(name + ": no answer " + count);
    }
    await sleep(300);
    snapshot(name);
  }

  function scrollToEnd() {
    const list = $("history-list");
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
    const lines = parts("chat_road_record " + JSON.stringify(seen), "history");
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  async function main() {
    if (!await until(() => !$("sign-in").hidden || !$("history").hidden)) {
      throw new Error("neither sign-in nor history came up");
    }
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    if (!await until(() => !$("history").hidden)) {
      throw new Error("the history pane did not open");
    }
    await answered(1, "first page");
    scrollToEnd();
    await answered(2, "next page");
    scrollToEnd();
    await answered(3, "next page fails");
    await holdForShot("history_failed_page.png");
    scrollToEnd();
    await answered(4, "last page");
    scrollToEnd();
    await sleep(1500);
    snapshot("scrolled at the end");
    $("history-reload").click();
    await answered(5, "broken reply");
    $("history-reload").click();
    await answered(6, "top reload");
    await holdForShot("history_reloaded.png");
    const target = document.querySelector(
        "#history-list .history-item:not(.pinned) .history-open");
    if (target) target.click();
    await sleep(500);
  }

  main().catch((e) => {
    summary.ok = false;
    summary.problems.push("probe: " + (e && e.message));
  }).finally(handOut);
})();
