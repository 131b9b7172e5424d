// Added to the built-in memory page by the test. It drives the page as a
// person would: reads the first page, scrolls to the end (the stand-in
// fails that page: a toast, the rows kept), scrolls again twice, enters
// the selection mode, selects all, unticks the first memory and deletes
// the others, searches "tea" and deletes the result, then turns the
// switch off and on. What the page showed after each step goes out through
// the shell's "log" command in the chat road test page's line format, and
// it holds still once for a screenshot.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {steps: []};
  const summary = {ok: true, problems: []};
  const data = () => document.body.dataset;

  async function until(name, test) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(50);
    }
    summary.ok = false;
    summary.problems.push(name);
    return false;
  }

  function snapshot(name) {
    const rows = Array.from(document.querySelectorAll("#mem-list .mem-item"));
    const results = Array.from(
        document.querySelectorAll("#mem-results .mem-item"));
    seen.steps.push({
      name: name,
      ids: rows.map((e) => e.dataset.id),
      texts: rows.map((e) => e.querySelector(".mem-text").textContent),
      results: results.map((e) => e.dataset.id),
      total: data().total,
      selected: data().selected,
      editing: data().editing,
      toast: data().toast || "",
      memory_on: data().memoryOn,
      // Markup that could only come from memory text read as HTML.
      foreign: document.querySelectorAll(
          ".memory-app b, .memory-app script").length,
    });
  }

  const rowsAre = (n) => () => Number(data().rows) === n &&
                               data().loading === "0";

  // One scroll event per scroll, as a person's: a list that moves sends
  // its own (a frame later, so an extra one sent here could ask again for
  // the failed page before the probe has read the toast); one already at
  // the end needs one sent.
  function scrollToEnd() {
    const list = $("mem-list");
    const before = list.scrollTop;
    list.scrollTop = list.scrollHeight;
    if (list.scrollTop === before) list.dispatchEvent(new Event("scroll"));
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
    const lines = parts("chat_road_record " + JSON.stringify(seen), "memory");
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  async function main() {
    await until("ready", () => data().ready === "true");
    await until("first page", rowsAre(20));
    snapshot("first page");
    scrollToEnd();
    await until("failed page toast", () => (data().toast || "") !== "");
    await sleep(300);
    snapshot("failed page");
    scrollToEnd();
    await until("second page", rowsAre(40));
    scrollToEnd();
    await until("last page", rowsAre(45));
    scrollToEnd();
    await sleep(800);
    snapshot("at the end");
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "memory_page.png"})});
    await sleep(2500);

    $("mem-select").click();
    await until("editing", () => data().editing === "true");
    $("mem-select-all").click();
    await until("all selected", () => data().selected === "45");
    const first = document.querySelector("#mem-list .mem-item");
    first.click();
    await until("one unticked", () => data().selected === "44");
    snapshot("selected");
    $("mem-delete").click();
    await until("deleted", () => data().editing === "false" &&
                                 data().loading === "0" &&
                                 Number(data().rows) === 1);
    snapshot("deleted");

    const box = $("mem-search");
    for (const keyword of ["t", "te", "tea"]) {
      box.value = keyword;
      box.dispatchEvent(new Event("input"));
      await sleep(60);
    }
    await until("found", () => Number(data().results) === 1);
    snapshot("found");
    document.querySelector("#mem-results .mem-menu-button").click();
    document.querySelector(".mem-menu-delete").click();
    await until("result deleted", () => Number(data().results) === 0 &&
                                        Number(data().rows) === 0);
    box.value = "";
    box.dispatchEvent(new Event("input"));
    snapshot("result deleted");

    $("mem-switch").click();
    await until("off", () => data().memoryOn === "false" &&
                             data().switchBusy === "false");
    $("mem-switch").click();
    await until("on", () => data().memoryOn === "true" &&
                            data().switchBusy === "false");
    snapshot("switched");
  }

  main().catch((e) => {
    summary.ok = false;
    summary.problems.push("probe: " + (e && e.message));
  }).finally(handOut);
})();
