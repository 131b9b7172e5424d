// Added to the knowledge page by the knowledge page test. It drives the page
// as a person would: reads the list, adds the scenario's file through the
// file dialog (which the test answers), retries it once its upload failed
// and deletes two files; after each step it hands out what the page showed,
// with every status the new file's row went through.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {page: "knowledge", steps: [], problems: [], file_statuses: []};
  const summary = {ok: true, problems: []};
  const file = (window.chatRoadScenario || {}).file || "";

  // Every status the new file's row shows, in order, however short.
  new MutationObserver(() => {
    const row = rowOf(file);
    const status = row ? row.dataset.status : "gone";
    const statuses = seen.file_statuses;
    if (statuses[statuses.length - 1] !== status) statuses.push(status);
  }).observe(document.body, {subtree: true, childList: true,
                             attributes: true,
                             attributeFilter: ["data-status"]});

  async function until(test, what, limit = LIMIT_MS) {
    const end = Date.now() + limit;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    seen.problems.push("timed out: " + what);
    return false;
  }

  function rows() {
    return Array.from(document.querySelectorAll("#file-list tr"));
  }

  function rowOf(id) {
    return rows().find((r) => r.dataset.id === id);
  }

  function snapshot(name) {
    seen.steps.push({
      name: name,
      ids: rows().map((r) => r.dataset.id),
      statuses: rows().map((r) => Number(r.dataset.status)),
      labels: rows().map((r) => r.querySelector(".file-status").textContent),
      names: rows().map((r) => r.querySelector(".file-title").textContent),
      retry: rows().filter((r) => r.querySelector(".retry"))
          .map((r) => r.dataset.id),
      status: $("knowledge-status").textContent,
      error: $("knowledge-status").classList.contains("error"),
      capacity: $("capacity").textContent,
      project: $("knowledge-project").textContent,
      foreign: document.querySelectorAll("#file-list img, #file-list b")
          .length,
    });
  }

  async function main() {
    await until(() => document.body.dataset.ready === "true", "the list");
    snapshot("listed");

    // The test answers the shell's file dialog as a person would.
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "control", name: "dialog"})});
    $("add-files").click();
    // The test finds and answers the dialog itself, which under load takes
    // as long as its own search allows (30 s) and more.
    await until(() => rowOf(file) && rowOf(file).dataset.status === "3",
                "the added file's upload to fail", 3 * LIMIT_MS);
    snapshot("upload failed");
    // The test takes its picture of the page now.
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "knowledge_page.png"})});
    await sleep(2500);

    seen.retry_at = seen.file_statuses.length;
    rowOf(file).querySelector(".retry").click();
    await until(() => seen.file_statuses.slice(seen.retry_at).includes("1"),
                "the retried file to wait");
    await until(() => rowOf(file).dataset.status === "3",
                "the retried upload to fail again");
    snapshot("retried");

    const before = Number(document.body.dataset.deletes || 0);
    for (const id of ["kr-3", "kr-4"]) {
      const box = rowOf(id).querySelector("input[type=checkbox]");
      box.click();
    }
    $("delete-selected").click();
    await until(() => Number(document.body.dataset.deletes || 0) > before,
                "the delete");
    snapshot("deleted");
    const loads = Number(document.body.dataset.loads || 0);
    $("refresh").click();
    await until(() => Number(document.body.dataset.loads || 0) > loads,
                "the refresh");
    snapshot("refreshed");
  }

  async function handOut() {
    const line = "chat_road_record " + JSON.stringify(seen);
    const PART = 240;
    const n = Math.ceil(line.length / PART);
    for (let i = 0; i < n; i += 20) {
      const batch = [];
      for (let k = i; k < Math.min(n, i + 20); ++k) {
        batch.push(shell.invoke("log", {level: 3, message: n === 1 ? line :
            "chat_road_part knowledge " + k + " " + n + " " +
            line.slice(k * PART, (k + 1) * PART)}));
      }
      await Promise.all(batch);
    }
    if (seen.problems.length) {
      summary.ok = false;
      summary.problems = seen.problems;
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                            JSON.stringify(summary)});
  }

  main().catch((e) => {
    seen.problems.push("probe: " + (e && e.message));
  }).finally(handOut);
})();
