// Added to the built-in projects page by the projects page test. It drives
// the page as a person would: a refresh the stand-in fails, create, rename,
// a rename the server refuses, pin, search, set a prompt and read it back,
// delete; after each step it hands out what the page showed. Where the test
// must change the stand-in's script it says so ("chat_road_mark" with the
// step's name) and waits while the test does.
(function () {
  "use strict";
  const {sleep, counter, texts, mark} = window.roadProbe;
  const $ = (id) => document.getElementById(id);
  const seen = {page: "projects", steps: [], problems: []};
  const summary = {ok: true, problems: []};
  const until = window.roadProbe.untilIn(seen);
  const MARKUP_NAME = "Garden <img src=x onerror=alert(1)> & <b>beds</b>";

  function projects() {
    return Array.from(document.querySelectorAll("#project-list .project-item"));
  }

  function projectNamed(name) {
    return projects().find(
        (e) => e.querySelector(".project-label").textContent === name);
  }

  function snapshot(name) {
    seen.steps.push({
      name: name,
      names: texts("#project-list .project-label"),
      ids: projects().map((e) => e.dataset.id),
      pinned: projects().map((e) => e.classList.contains("pinned")),
      list_status: $("projects-status").textContent,
      list_error: $("projects-status").classList.contains("error"),
      open: document.body.dataset.open || "",
      open_shown: !$("project-open").hidden,
      title: $("project-name").textContent,
      status: $("project-status").textContent,
      error: $("project-status").classList.contains("error"),
      conversations: Array.from(document.querySelectorAll(
          "#conv-list .conv-item"), (e) => e.dataset.id),
      // Where each conversation's title leads ("" for none).
      opens: Array.from(document.querySelectorAll("#conv-list .conv-item"),
          (e) => e.querySelector("a.conv-title")?.getAttribute("href") || ""),
      hit_opens: Array.from(document.querySelectorAll("#hit-list .conv-item"),
          (e) => e.querySelector("a.conv-title")?.getAttribute("href") || ""),
      prompt: $("prompt-current").textContent,
      templates: texts("#template-list button"),
      hits: texts("#hit-list .conv-title"),
      marked: texts("#hit-list .conv-title mark"),
      hit_labels: texts("#hit-list .conv-meta"),
      foreign: document.querySelectorAll(
          "#project-list img, #project-list b, #project-name img, " +
          "#project-name b").length,
    });
  }

  // The test reads the shell's log to see the ask, which on a loaded
  // machine takes a few seconds.
  async function ask(name) {
    await mark("control", name);
    await sleep(5000);
  }

  // Refreshes until the status shows (or no longer shows) an error, a few
  // times at most: the stand-in may take the test's new script late.
  async function refreshUntil(failed, what) {
    for (let i = 0; i < 5; ++i) {
      const before = counter("listAnswers");
      $("refresh").click();
      await until(() => counter("listAnswers") > before, what);
      if ($("projects-status").classList.contains("error") === failed) return;
      await sleep(1000);
    }
  }

  async function changed(before, what) {
    await until(() => counter("changes") > before, what);
    await sleep(300);
  }

  async function open(name) {
    const row = projectNamed(name);
    if (!row) throw new Error("no project " + name);
    row.querySelector("button").click();
    await until(() => document.body.dataset.details === row.dataset.id,
                "details of " + name);
    await sleep(500);
  }

  async function rename(name) {
    const before = counter("changes");
    $("rename").click();
    $("rename-name").value = name;
    $("rename-form").requestSubmit();
    await changed(before, "rename to " + name);
  }

  async function main() {
    await until(() => document.body.dataset.ready === "true", "the list");
    snapshot("loaded");

    await ask("list_fails");
    await refreshUntil(true, "the refresh");
    snapshot("refresh failed");
    await ask("clear");
    await refreshUntil(false, "the refresh after the failure");

    let before = counter("changes");
    $("create-name").value = MARKUP_NAME;
    $("create-form").requestSubmit();
    await changed(before, "create");
    await until(() => document.body.dataset.details === document.body.dataset.open,
                "the new project");
    snapshot("created");

    await rename("Vegetable garden");
    await until(() => projectNamed("Vegetable garden"), "the new name");
    snapshot("renamed");

    await ask("rename_refused");
    await rename("Allotment");
    snapshot("rename refused");
    await ask("clear");

    await open("Recipes");
    snapshot("recipes");
    before = counter("changes");
    $("pin").click();
    await changed(before, "pin");
    await until(() => projects().length && projects()[0].classList.contains(
        "pinned") && projects()[0].dataset.id === document.body.dataset.open,
                "the pinned project first");
    snapshot("pinned");

    await open("Travel plans");
    $("search-text").value = "COAST";
    $("search-form").requestSubmit();
    await until(() => !$("search-results").hidden, "search results");
    snapshot("searched");

    await open("Thesis");
    before = counter("changes");
    $("prompt-text").value = "Answer as a strict reviewer of <chapters>.";
    $("prompt-form").requestSubmit();
    await changed(before, "prompt");
    await until(() => $("prompt-current").textContent.includes("reviewer"),
                "the prompt read back");
    snapshot("prompt set");

    await open("Vegetable garden");
    before = counter("changes");
    $("delete").click();
    $("delete").click();
    await changed(before, "delete");
    await until(() => !projectNamed("Vegetable garden"), "the list without it");
    snapshot("deleted");
  }

  window.roadProbe.run(main, seen,
                       () => window.roadProbe.handOut("projects", seen,
                                                      summary));
})();
