// Added to the built-in memory page by the test. It drives the page as a
// person would: reads the first page, scrolls to the end (the stand-in
// fails that page: a toast, the rows kept), scrolls again twice, opens and
// closes "More information", searches "tea" and selects among the five
// memories found (select all, untick three, Escape out of the confirm
// dialog, then delete the two left), enters the selection mode, selects
// all, unticks the first memory and deletes the others (Cancel first, then
// Delete), searches "tea" again and deletes the result from its menu, then
// turns the switch off and on. What the page showed after each step goes
// out through the shell's "log" command in the chat road test page's line
// format, and it holds still for screenshots.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {steps: [], cases: {}};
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
      // Parts marked hidden that still take room on screen.
      leaks: leaks(),
    });
  }

  const shown = (element) => !!element && element.getClientRects().length > 0;

  function leaks() {
    return Array.from(document.querySelectorAll("[hidden]"))
        .filter(shown).map((e) => e.id || e.className);
  }

  function ids(list) {
    return Array.from(document.querySelectorAll(list + " .mem-item"))
        .map((e) => e.dataset.id);
  }

  // What the confirm dialog shows, and where the keyboard is.
  function dialog() {
    return {
      shown: shown($("mem-confirm")),
      title: $("mem-confirm-title").textContent,
      text: $("mem-confirm-text").textContent,
      focus: document.activeElement ? document.activeElement.id : "",
    };
  }

  async function shot(name) {
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: name})});
    await sleep(2500);
  }

  function type(words) {
    const box = $("mem-search");
    box.value = words;
    box.dispatchEvent(new Event("input"));
  }

  function press(key) {
    (document.activeElement || document.body).dispatchEvent(
        new KeyboardEvent("keydown", {key: key, bubbles: true,
                                      cancelable: true}));
  }

  const confirmOpen = () => data().confirm === "open" &&
                            shown($("mem-confirm"));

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
    await shot("memory_page.png");

    // "More information" opens an explanation in the page, and closes it.
    const more = $("mem-more-info");
    more.click();
    await until("information", () => shown($("mem-info")));
    seen.cases.information = {
      expanded: more.getAttribute("aria-expanded"),
      text: $("mem-info").textContent.replace(/\s+/g, " ").trim(),
      limit: shown($("mem-info-limit")) ? $("mem-info-limit").textContent :
          "",
      help: shown($("mem-info-open")),
    };
    await shot("memory_information.png");
    more.click();
    await until("information closed", () => !shown($("mem-info")));
    seen.cases.information.closed = more.getAttribute("aria-expanded");

    // Selecting while a search is shown selects among what it found.
    type("tea");
    await until("tea found", () => Number(data().results) === 5 &&
                                   data().searching === "true");
    const search = {found: ids("#mem-results")};
    $("mem-select").click();
    await until("selecting found", () => data().editing === "true");
    search.list_shown = shown($("mem-list-view"));
    search.bar_shown = shown($("mem-edit-bar"));
    $("mem-select-all").click();
    await until("found all selected", () => data().selected === "5");
    await sleep(200);
    search.all_selected = data().selected;
    search.all_label = $("mem-select-all").textContent;
    for (const id of ["mem-01", "mem-31", "mem-44"]) {
      document.querySelector("#mem-results .mem-item[data-id='" + id + "']")
          .click();
    }
    await until("two left", () => data().selected === "2");
    search.ticked = Array.from(
        document.querySelectorAll("#mem-results .mem-item.selected"))
        .map((e) => e.dataset.id);
    $("mem-delete").click();
    await until("search confirm", confirmOpen);
    search.asked = dialog();
    press("Escape");
    await until("search confirm escaped", () => data().confirm ===
                                                "cancelled");
    await sleep(300);
    search.escaped = dialog();
    search.escaped.results = ids("#mem-results");
    search.escaped.selected = data().selected;
    search.escaped.editing = data().editing;
    $("mem-delete").click();
    await until("search confirm again", confirmOpen);
    await shot("memory_confirm_found.png");
    $("mem-confirm-delete").click();
    await until("found deleted", () => Number(data().results) === 3);
    search.after = {results: ids("#mem-results"), editing: data().editing,
                    dialog: dialog()};
    type("");
    await until("list again", () => data().searching === "false" &&
                                    Number(data().rows) === 43);
    search.list_after = ids("#mem-list");
    search.total_after = data().total;
    seen.cases.search = search;

    $("mem-select").click();
    await until("editing", () => data().editing === "true");
    $("mem-select-all").click();
    await until("all selected", () => data().selected === "43");
    const first = document.querySelector("#mem-list .mem-item");
    first.click();
    await until("one unticked", () => data().selected === "42");
    snapshot("selected");
    // Cancel first: nothing goes; then Delete.
    const bulk = {};
    $("mem-delete").click();
    await until("bulk confirm", confirmOpen);
    bulk.asked = dialog();
    $("mem-confirm-cancel").click();
    await until("bulk cancelled", () => data().confirm === "cancelled");
    await sleep(300);
    bulk.cancelled = {rows: Number(data().rows), selected: data().selected,
                      editing: data().editing, shown: shown($("mem-confirm"))};
    $("mem-delete").click();
    await until("bulk confirm again", confirmOpen);
    $("mem-confirm-delete").click();
    seen.cases.bulk = bulk;
    await until("deleted", () => data().editing === "false" &&
                                 data().loading === "0" &&
                                 Number(data().rows) === 1);
    snapshot("deleted");

    for (const keyword of ["t", "te", "tea"]) {
      type(keyword);
      await sleep(60);
    }
    await until("found", () => Number(data().results) === 1);
    snapshot("found");
    document.querySelector("#mem-results .mem-menu-button").click();
    document.querySelector(".mem-menu-delete").click();
    await until("single confirm", confirmOpen);
    seen.cases.single = dialog();
    $("mem-confirm-delete").click();
    await until("result deleted", () => Number(data().results) === 0 &&
                                        Number(data().rows) === 0);
    type("");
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
