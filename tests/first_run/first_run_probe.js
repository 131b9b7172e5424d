// Added to the built-in launch and photo-answer pages by the first-run
// test. It does what a newcomer does (waits for the launch page to say the
// assistant is ready, signs in as the stand-in's user, opens "Photo
// answer") and reports what the page shows through the shell's "log"
// command, one "chat_road_mark" line per observation, so that the test can
// take its screenshots at the right moments and check them against what
// the page showed.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const LIMIT_MS = 40000;
  // How long the launch page is held once ready, for its screenshot.
  const LAUNCH_HOLD_MS = 4000;
  // How often the growing answer is reported.
  const STREAM_REPORT_MS = 150;

  function mark(step, fields) {
    const line = Object.assign({step: step, t: Date.now()}, fields);
    return shell.invoke("log", {level: 3,
                                message: "chat_road_mark " +
                                         JSON.stringify(line)});
  }

  function fail(problem) {
    return shell.invoke("log", {level: 3, message: "chat_road_done " +
        JSON.stringify({ok: false, problems: [problem]})});
  }

  async function until(test) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    return false;
  }

  async function fromLaunchPage() {
    const lead = document.querySelector(".lead");
    const leads = [lead.textContent];
    new MutationObserver(() => {
      if (leads[leads.length - 1] !== lead.textContent) {
        leads.push(lead.textContent);
      }
    }).observe(lead, {childList: true, characterData: true, subtree: true});
    if (!await until(() => lead.textContent === "The assistant is ready.")) {
      await fail("launch page: " + lead.textContent);
      return;
    }
    // Two frames, so that what the lead line says is on the screen.
    await new Promise((r) => requestAnimationFrame(() =>
        requestAnimationFrame(r)));
    await mark("launch_ready", {leads: leads,
                                library: document.getElementById("library")
                                             .textContent});
    await sleep(LAUNCH_HOLD_MS);
    await mark("launch_leave", {});
    document.getElementById("standin-sign-in").click();
    const shown = document.getElementById("standin-user");
    if (!await until(() => shown.textContent.startsWith("Signed in"))) {
      await fail("sign-in: " + shown.textContent);
      return;
    }
    document.querySelector("a[href='photo-answer.html']").click();
  }

  function answer() {
    return document.querySelector(".turn.answer");
  }

  function state() {
    const element = answer();
    const rendered = element ? element.querySelectorAll(
        "h1, h2, h3, h4, h5, h6, ul > li, ol > li") : [];
    return {
      length: element ? (element.dataset.markdown || "").length : 0,
      shown: element ? element.textContent.trim().length : 0,
      streaming: document.getElementById("streaming").dataset.streaming ===
                 "true",
      stop: !document.getElementById("stop").disabled,
      headings: element ? element.querySelectorAll(
          "h1, h2, h3, h4, h5, h6").length : 0,
      items: Array.from(rendered).filter((e) => e.tagName === "LI").length,
    };
  }

  async function fromPhotoAnswerPage() {
    // Reported while the answer grows, until it has ended and held still.
    const end = Date.now() + LIMIT_MS;
    let last = null;
    let ended = false;
    while (Date.now() < end) {
      const now = state();
      await mark("answer", now);
      if (now.length > 0 && !now.streaming && last &&
          last.length === now.length && !last.streaming) {
        ended = true;
        break;
      }
      last = now;
      await sleep(now.streaming || now.length === 0 ? STREAM_REPORT_MS : 1000);
    }
    if (!ended) {
      await fail("the answer did not end");
      return;
    }
    const element = answer();
    await mark("answer_end", Object.assign(state(), {
      failed: element.dataset.failed === "true",
      notices: document.querySelectorAll(".turn.notice").length,
      first_heading: (element.querySelector("h1, h2, h3") || {}).textContent ||
                     "",
    }));
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify({ok: true})});
  }

  // The main window opens on the chat page; this road starts at "About".
  if (location.pathname.endsWith("/chat.html")) {
    document.querySelector("a.about").click();
    return;
  }
  const run = document.getElementById("standin-sign-in") ? fromLaunchPage :
                                                           fromPhotoAnswerPage;
  run().catch((e) => fail("probe: " + (e && e.message)));
})();
