// Added to the projects page by the knowledge page test: opens the "Thesis"
// project and follows its link to the knowledge page.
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

  async function main() {
    await until(() => document.body.dataset.ready === "true");
    const row = Array.from(document.querySelectorAll(
        "#project-list .project-item")).find(
        (e) => e.querySelector(".project-label").textContent === "Thesis");
    if (!row) return;
    row.querySelector("button").click();
    // The home page tells the knowledge service the remaining capacity.
    await until(() => document.body.dataset.details === row.dataset.id);
    $("open-knowledge").click();
  }

  main();
})();
