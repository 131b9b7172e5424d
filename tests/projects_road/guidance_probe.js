// Added to the built-in projects page by the guidance page test. It opens
// the guide project the stand-in offers, as a new user would: sees the
// examples of the novice guidance, uses the first, ends the guidance with
// its "I'm done" and opens the project again, where the guidance stays
// away. After each step it hands out what the page showed; before the
// pictures the test takes it holds still.
(function () {
  "use strict";
  const {sleep, counter, texts, shown, holdStill} = window.roadProbe;
  const GUIDE = "newer_guide";
  const $ = (id) => document.getElementById(id);
  const seen = {page: "guidance", steps: [], problems: []};
  const summary = {ok: true, problems: []};
  // A problem of the run only when `what` names one.
  const until = window.roadProbe.untilIn(seen);

  function guideRow() {
    return document.querySelector(
        "#project-list .project-item[data-id='" + GUIDE + "'] button");
  }

  function snapshot(name) {
    const panel = $("guide-panel");
    seen.steps.push({
      name: name,
      open: document.body.dataset.open || "",
      title: $("project-name").textContent,
      guide_shown: shown(panel),
      guide_kind: panel ? panel.dataset.kind || "" : "",
      heading: $("guide-heading") ? $("guide-heading").textContent : "",
      guide_titles: texts("#guide-list .guide-title"),
      guide_questions: texts("#guide-list .guide-question"),
      guide_buttons: texts("#guide-list button"),
      guide_status: $("guide-status") ? $("guide-status").textContent : "",
      create_hint: shown($("create-hint")),
      projects: texts("#project-list .project-label"),
      foreign: document.querySelectorAll(
          "#guide-list b, #guide-list img, #guide-list script").length,
    });
  }

  async function refreshList() {
    const before = counter("listAnswers");
    $("refresh").click();
    await until(() => counter("listAnswers") > before, "a refresh");
  }

  // Opens the guide project; whether its guidance was shown. The project's
  // list may have come before the configuration that carries the guidance:
  // the list is asked for again then, as a person would reload the page.
  async function openGuide(expectGuidance) {
    for (let attempt = 0; attempt < 6; ++attempt) {
      if (!await until(() => guideRow(), "the guide project")) return false;
      const before = counter("guidanceShown");
      guideRow().click();
      await until(() => document.body.dataset.details === GUIDE,
                  "the guide project's details");
      if (await until(() => counter("guidanceShown") > before, "",
                      expectGuidance ? 3000 : 1500)) {
        await sleep(300);
        return true;
      }
      if (!expectGuidance) return false;
      await refreshList();
      await sleep(1000);
    }
    seen.problems.push("the guidance was never offered");
    return false;
  }

  async function main() {
    await until(() => document.body.dataset.ready === "true", "the list");
    await openGuide(true);
    snapshot("offered");
    await holdStill("novice_guidance.png");

    // The first example: the project takes its title and prompt, and the
    // guidance shows that one example with its way out.
    let answers = counter("guidanceAnswers");
    let shownBefore = counter("guidanceShown");
    const use = document.querySelector("#guide-list button");
    if (use) use.click();
    await until(() => counter("guidanceAnswers") > answers, "use an example");
    await until(() => counter("guidanceShown") > shownBefore &&
                      $("guide-heading").textContent ===
                          "Your example project", "the chosen example");
    await sleep(300);
    snapshot("picked");

    // Dismissed through its own control.
    answers = counter("guidanceAnswers");
    const done = document.querySelector("#guide-list button");
    if (done) done.click();
    await until(() => counter("guidanceAnswers") > answers, "finish");
    await until(() => !shown($("guide-panel")), "the guidance to go");
    await sleep(300);
    snapshot("dismissed");
    await holdStill("novice_guidance_dismissed.png");

    // The list again from the server, the project opened again: the
    // guidance stays away.
    await refreshList();
    await openGuide(false);
    snapshot("reopened");
  }

  window.roadProbe.run(main, seen,
                       () => window.roadProbe.handOut("guidance", seen,
                                                      summary));
})();
