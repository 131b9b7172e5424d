// Added to the built-in projects page by the partner page test. With the
// stand-in offering the partner ("expect" shown) it binds, opens the partner
// project, uses a template of its guide and unbinds, as a person would; with
// the stand-in refusing it only looks. After each step it hands out what the
// page showed; before the pictures the test takes it holds still.
(function () {
  "use strict";
  const {sleep, counter, texts, shown, holdStill} = window.roadProbe;
  const $ = (id) => document.getElementById(id);
  const seen = {page: "partner", steps: [], problems: []};
  const summary = {ok: true, problems: []};
  const until = window.roadProbe.untilIn(seen);
  const expectShown = window.partnerExpect !== "hidden";

  function snapshot(name) {
    const entry = $("partner-entry");
    const panel = $("guide-panel");
    seen.steps.push({
      name: name,
      entry_shown: shown(entry),
      nick: $("partner-nick") ? $("partner-nick").textContent : "",
      bind_enabled: !!$("partner-bind") && !$("partner-bind").disabled,
      unbind_enabled: !!$("partner-unbind") && !$("partner-unbind").disabled,
      partner_status: $("partner-status") ?
          $("partner-status").textContent : "",
      open: document.body.dataset.open || "",
      title: $("project-name").textContent,
      guide_shown: shown(panel),
      guide_kind: panel ? panel.dataset.kind || "" : "",
      guide_titles: texts("#guide-list .guide-title"),
      guide_questions: texts("#guide-list .guide-questions li"),
      guide_status: $("guide-status") ? $("guide-status").textContent : "",
      prompt: $("prompt-current").textContent,
      projects: texts("#project-list .project-label"),
      foreign: document.querySelectorAll(
          "#partner-entry b, #partner-entry img, #guide-list b, " +
          "#guide-list script").length,
    });
  }

  async function answered(name, before, what) {
    await until(() => counter(name) > before, what);
    await sleep(300);
  }

  async function main() {
    await until(() => document.body.dataset.ready === "true", "the list");
    if (!expectShown) {
      // Long enough for the gray answer to have come.
      await sleep(4000);
      snapshot("hidden");
      return;
    }
    await until(() => document.body.dataset.partnerEntry === "shown" &&
                      counter("partnerBoundRead") > 0,
                "the bind entry and its state");
    snapshot("entry");

    let before = counter("partnerAnswers");
    $("partner-bind").click();
    await answered("partnerAnswers", before, "bind");
    snapshot("bound");

    before = counter("partnerGuideShown");
    $("partner-open").click();
    await until(() => document.body.dataset.open === "velmo_contact" &&
                      counter("partnerGuideShown") > before,
                "the partner guide");
    await sleep(300);
    snapshot("partner guide");
    await holdStill("partner_guide.png");

    before = counter("partnerAnswers");
    const use = document.querySelector("#guide-list button");
    if (use) use.click();
    await answered("partnerAnswers", before, "complete the guide");
    await until(() => $("guide-panel").hidden, "the guide to go");
    await until(() => $("prompt-current").textContent.indexOf("Plan") === 0,
                "the prompt read back");
    snapshot("completed");

    // Opened again: the guide stays away.
    before = counter("partnerAnswers");
    $("partner-open").click();
    await answered("partnerAnswers", before, "open again");
    await sleep(1000);
    snapshot("reopened");

    before = counter("partnerAnswers");
    $("partner-unbind").click();
    await answered("partnerAnswers", before, "unbind");
    snapshot("unbound");
  }

  window.roadProbe.run(main, seen,
                       () => window.roadProbe.handOut("partner", seen,
                                                      summary));
})();
