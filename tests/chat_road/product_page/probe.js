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
  // The bound of every wait for the page, which the launch page's sign-in
  // shares.
  const LIMIT_MS = 30000;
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
  const seen = {streaming: [], answers: [], asked: []};
  const summary = {ok: true, problems: []};
  const $ = (id) => document.getElementById(id);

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

  // Whether answer `count` (from 1) shows its tools, which the page adds
  // once the library says the answer is finished, its text all in.
  function finished(count) {
    const answer = document.querySelectorAll(".turn.answer")[count - 1];
    const next = answer && answer.nextElementSibling;
    return !!next && next.classList.contains("answer-tools");
  }

  // True once `test()` holds, asked now and at every change of the page's
  // document; false after LIMIT_MS.
  function until(test) {
    return new Promise((resolve) => {
      if (test()) {
        resolve(true);
        return;
      }
      let timer = 0;
      const observer = new MutationObserver(() => {
        if (test()) done(true);
      });
      function done(value) {
        observer.disconnect();
        clearTimeout(timer);
        resolve(value);
      }
      observer.observe(document.documentElement, {
        subtree: true, childList: true, attributes: true, characterData: true,
      });
      timer = setTimeout(() => done(false), LIMIT_MS);
    });
  }

  // Waits until `count` answers have text, the page has shown streaming
  // start and end since `since` (an index into seen.streaming) and the
  // answer is finished.
  async function answered(count, since) {
    if (await until(() => {
      const texts = answers();
      return texts.length >= count && texts[count - 1].length > 0 &&
          seen.streaming.slice(since).includes(true) && !streamingNow() &&
          finished(count);
    })) {
      return true;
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
    // A stopped answer is finished too: the tools come with its last text.
    if (!await until(() => !streamingNow() &&
                           document.querySelector(".turn.notice") &&
                           finished(3))) {
      summary.ok = false;
      summary.problems.push("the answer did not stop");
    }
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
    await until(() => shown.textContent.startsWith("Signed in") ||
                      shown.textContent.startsWith("Sign-in did not work"));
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
