// Added to the built-in launch and photo-answer pages by the test. On the
// launch page it signs in with the stand-in button and follows the
// "Photo answer" link; on the photo-answer page it reads what the page shows
// (answers, the streaming line), asks two follow-ups through the page's own
// input box and button, stops the second with the page's stop button, and
// hands what it saw out through the shell's "log" command in the chat road
// test page's line format.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  // The main window opens on the chat page; this road starts at "About".
  if (location.pathname.endsWith("/chat.html")) {
    document.querySelector("a.about").click();
    return;
  }
  if (document.getElementById("standin-sign-in")) {
    // The launch page's script is a module: it runs once the document has
    // been read, and only then does its button sign in.
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", fromLaunchPage,
                                {once: true});
    } else {
      fromLaunchPage();
    }
    return;
  }
  const FOLLOW_UP = "And the colour?";
  const STOPPED_FOLLOW_UP = "And its size?";
  const LIMIT_MS = 30000;
  const seen = {streaming: [], answers: [], asked: []};
  const summary = {ok: true, problems: []};
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function streamingNow() {
    return $("streaming").dataset.streaming === "true";
  }

  new MutationObserver(() => {
    const on = streamingNow();
    if (seen.streaming[seen.streaming.length - 1] !== on) {
      seen.streaming.push(on);
    }
  }).observe($("streaming"), {attributes: true});

  function answers() {
    // The page renders the Markdown; the text it was given stays with it.
    return Array.from(document.querySelectorAll(".turn.answer"),
                      (e) => e.dataset.markdown || "");
  }

  // Waits until `count` answers have text and the page has shown streaming
  // start and end since `since` (an index into seen.streaming), then until
  // the text holds still for a second.
  async function answered(count, since) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      const texts = answers();
      const rounds = seen.streaming.slice(since);
      if (texts.length >= count && texts[count - 1].length > 0 &&
          rounds.includes(true) && !streamingNow()) {
        await sleep(1000);
        if (answers()[count - 1] === texts[count - 1]) return true;
      } else {
        await sleep(200);
      }
    }
    summary.ok = false;
    summary.problems.push("answer " + count + " did not end");
    return false;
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
    seen.answers = answers();
    seen.asked = Array.from(document.querySelectorAll(".turn.asked"),
                            (e) => e.textContent);
    seen.index = 0;
    const lines = parts("chat_road_record " + JSON.stringify(seen), "probe");
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  async function until(test) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    return false;
  }

  function ask(text) {
    $("follow-up").value = text;
    $("send").click();
  }

  // The third answer is held open by the stand-in; the page's stop button
  // ends it.
  async function askAndStop() {
    ask(STOPPED_FOLLOW_UP);
    if (!await until(() => answers().length >= 3 && answers()[2].length > 0 &&
                           !$("stop").disabled)) {
      summary.ok = false;
      summary.problems.push("no text to stop");
      return;
    }
    $("stop").click();
    if (!await until(() => !streamingNow() &&
                           document.querySelector(".turn.notice"))) {
      summary.ok = false;
      summary.problems.push("the answer did not stop");
    }
    await sleep(1000);
  }

  async function main() {
    if (await answered(1, 0)) {
      const since = seen.streaming.length;
      ask(FOLLOW_UP);
      if (await answered(2, since)) await askAndStop();
    }
    seen.notices = Array.from(document.querySelectorAll(".turn.notice"),
                              (e) => e.textContent);
    await handOut();
  }

  async function fromLaunchPage() {
    document.getElementById("standin-sign-in").click();
    // The page says at once whether someone is signed in; the sign-in's own
    // outcome replaces that.
    const shown = document.getElementById("standin-user");
    const settled = () => shown.textContent.startsWith("Signed in") ||
        shown.textContent.startsWith("Sign-in did not work");
    for (let i = 0; i < 100 && !settled(); ++i) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    if (!shown.textContent.startsWith("Signed in")) {
      await shell.invoke("log", {level: 3, message: "chat_road_done " +
          JSON.stringify({ok: false, problems: ["launch page: " +
                                                shown.textContent]})});
      return;
    }
    document.querySelector("a[href='photo-answer.html']").click();
  }

  main().catch((e) => {
    summary.ok = false;
    summary.problems.push("probe: " + (e && e.message));
    handOut();
  });
})();
