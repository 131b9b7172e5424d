// Added to the knowledge page by the knowledge page test. It drives the page
// as a person would: reads the list, adds the scenario's file through the
// file dialog (which the test answers), retries it once its upload failed
// and deletes two files; after each step it hands out what the page showed,
// with every status the new file's row went through.
(function () {
  "use strict";
  const {LIMIT_MS, sleep, mark, holdStill} = window.roadProbe;
  const $ = (id) => document.getElementById(id);
  const seen = {page: "knowledge", steps: [], problems: [], file_statuses: []};
  const summary = {ok: true, problems: []};
  const until = window.roadProbe.untilIn(seen);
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
      failures: rows().map((r) => {
        const why = r.querySelector(".file-failure");
        return why ? why.textContent : "";
      }),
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
    await mark("control", "dialog");
    $("add-files").click();
    // The test finds and answers the dialog itself, which under load takes
    // as long as its own search allows (30 s) and more.
    await until(() => rowOf(file) && rowOf(file).dataset.status === "3",
                "the added file's upload to fail", 3 * LIMIT_MS);
    snapshot("upload failed");
    // The test takes its picture of the page now.
    await holdStill("knowledge_page.png");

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

  window.roadProbe.run(main, seen,
                       () => window.roadProbe.handOut("knowledge", seen,
                                                      summary));
})();
