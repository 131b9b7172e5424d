// Added to the built-in pages by the benchmarks that run the real shell
// against the service stand-in. It acts as the user does (signs in with the
// stand-in button, types questions into the page's own box and sends them)
// and watches the answers reach the page's document: for each answer the
// moment its text first shows in the document and the first animation frame
// after that (the frame that paints it), and the same for its last change.
// Times are on the page clock (performance.timeOrigin + performance.now()),
// the wall clock the stand-in stamps its writes with. What it saw goes out
// through the shell's "log" command in the chat road harness's line format:
// "chat_road_mark" per step, one "chat_road_record" with the answers (and,
// when asked, a static copy of the page as it shows them), then
// "chat_road_done".
//
// window.chatRoadScenario (scenario.js, written by the benchmark):
//   {"page": "chat" | "photo", "questions": [TEXT, ...] (on the photo page
//    the first question is the page's own), "snapshot": bool,
//    "repeat": N (N more questions "Question <k>" after those, one
//    conversation), "checkpoint_every": K (after the first and every K-th
//    answer a "chat_road_checkpoint q<count> elements=E chars=C;" line
//    goes out at once (the page's elements, the transcript's characters)
//    and the probe holds still for "pause_ms", for a memory reading from outside),
//    "reopen": R (then R times: leave the conversation for a new one and
//    come back through the history list as a user does, a checkpoint
//    "reopen<r>" once its rows are all shown again)}
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const scenario = window.chatRoadScenario || {};
  const page = scenario.page === "photo" ? "photo" : "chat";
  const path = location.pathname;
  const $ = (id) => document.getElementById(id);
  const now = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const LIMIT_MS = 60000;
  const marks = [];
  const summary = {ok: true, problems: []};

  function mark(step, extra) {
    marks.push(Object.assign({t: now(), step: step}, extra || {}));
  }

  function problem(text) {
    summary.ok = false;
    summary.problems.push(text);
    mark("problem", {text: text});
  }

  async function until(test, limit) {
    const end = Date.now() + (limit || LIMIT_MS);
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(50);
    }
    return false;
  }

  // The main window opens on the chat page; the photo road starts at
  // "About", whose stand-in button signs in, and follows its link.
  if (page === "photo" && path.endsWith("/chat.html")) {
    document.querySelector("a.about").click();
    return;
  }
  if (page === "photo" && path.endsWith("/launch.html")) {
    // The launch page's script is a module: it runs once the document has
    // been read, after this script, and only then does its button sign in.
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", fromLaunchPage,
                                {once: true});
    } else {
      fromLaunchPage();
    }
    return;
  }
  if (!path.endsWith(page === "photo" ? "/photo-answer.html" : "/chat.html")) {
    return;
  }

  const container = page === "photo" ? $("conversation") : $("transcript");
  const answers = () => Array.from(container.querySelectorAll(".turn.answer"));
  // Where an answer's rendered text goes.
  const holder = (answer) => answer.querySelector(".markdown") || answer;
  const streamingNow = () => page === "photo" ?
      $("streaming").dataset.streaming === "true" : !$("stop").disabled;

  // Per answer: {first_document, first_paint, last_change, last_paint}.
  const seen = [];
  // Answers before this one have ended and no longer change: a long
  // conversation costs the probe its newest answer only.
  let settled = 0;
  function look() {
    const t = now();
    answers().slice(settled).forEach((answer, at) => {
      const i = settled + at;
      const text = holder(answer).textContent;
      const entry = seen[i] || (seen[i] = {text: ""});
      if (!text.trim() || text === entry.text) return;
      entry.text = text;
      entry.last_change = t;
      const first = entry.first_document === undefined;
      if (first) entry.first_document = t;
      // Called from the observer, after the change and within the frame
      // that made it: the next frame is the first to show it.
      requestAnimationFrame(() => {
        const painted = now();
        if (first) entry.first_paint = painted;
        if (entry.last_change === t) entry.last_paint = painted;
      });
    });
  }
  new MutationObserver(look).observe(container, {
    childList: true, subtree: true, characterData: true});

  // Waits until `count` answers have text, nothing streams and the text has
  // held still for a second.
  async function answered(count) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      const list = answers();
      const text = list.length >= count ?
          list[count - 1].dataset.markdown || "" : "";
      if (text && !streamingNow()) {
        await sleep(1000);
        const again = answers();
        if (!streamingNow() && again.length >= count &&
            again[count - 1].dataset.markdown === text) {
          settled = Math.max(settled, count - 1);
          return true;
        }
      } else {
        await sleep(50);
      }
    }
    problem("answer " + count + " did not end");
    return false;
  }

  async function ask(text) {
    if (page === "photo") {
      $("follow-up").value = text;
      if (!await until(() => !$("send").disabled, 10000)) {
        problem("the ask button stayed disabled");
      }
      mark("asked", {text: text});
      $("send").click();
      return;
    }
    const box = $("question");
    box.value = text;
    box.dispatchEvent(new Event("input", {bubbles: true}));
    if (!await until(() => !$("send").disabled, 10000)) {
      problem("the send button stayed disabled");
    }
    mark("asked", {text: text});
    $("send").click();
  }

  async function signIn() {
    await until(() => !$("sign-in").hidden || !$("question").disabled);
    if (!$("sign-in").hidden) {
      mark("sign_in");
      $("standin-sign-in").click();
    }
    if (!await until(() => !$("question").disabled)) {
      throw new Error("the question box stayed disabled: " +
                      $("sign-in-status").textContent + " " +
                      $("status").textContent);
    }
    mark("signed_in");
  }

  // The page as it shows the answers, without the scripts that drive it
  // (the page's own module and this probe): what a program without the
  // shell loads to show the same page with the same answers in it.
  function snapshot() {
    const copy = document.documentElement.cloneNode(true);
    for (const script of copy.querySelectorAll("script")) {
      const src = script.getAttribute("src") || "";
      if (script.type === "module" || src === "paint_probe.js" ||
          src === "scenario.js") {
        script.remove();
      }
    }
    return "<!DOCTYPE html>\n" + copy.outerHTML;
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
    const record = {
      index: 0,
      page: page,
      answers: seen.map((entry, i) => ({
        first_document: entry.first_document,
        first_paint: entry.first_paint,
        last_change: entry.last_change,
        last_paint: entry.last_paint,
        markdown: (answers()[i] && answers()[i].dataset.markdown) || "",
      })),
    };
    if (scenario.snapshot) record.snapshot = snapshot();
    const lines = parts("chat_road_record " + JSON.stringify(record), "probe");
    marks.forEach((entry, i) => {
      lines.push(...parts("chat_road_mark " + JSON.stringify(entry),
                          "mark" + i));
    });
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  // A line for the benchmark reading the memory from outside, at once (the
  // record goes out at the end), then time for the reading.
  // The line says how much the page holds: its elements and the
  // transcript's characters.
  async function checkpoint(label) {
    mark("checkpoint", {label: label});
    const elements = document.getElementsByTagName("*").length;
    const chars = container.textContent.length;
    await shell.invoke("log", {level: 3, message: "chat_road_checkpoint " +
        label + " elements=" + elements + " chars=" + chars + ";"});
    await sleep(scenario.pause_ms || 3000);
  }

  // Leaves the open conversation for a new one and opens it again from the
  // history list, until its `count` answers are shown again.
  async function reopen(count) {
    const id = $("history").dataset.open || "";
    if (!id) {
      problem("no conversation is open to come back to");
      return false;
    }
    $("new-conversation").click();
    if (!await until(() => !answers().length &&
                           ($("history").dataset.open || "") !== id)) {
      problem("the conversation was not left");
      return false;
    }
    await sleep(500);
    const item = Array.from(document.querySelectorAll(
        "#history-list .history-item")).find((e) => e.dataset.id === id);
    const main = item && item.querySelector(".history-open");
    if (!main) {
      problem("the conversation is not in the history list");
      return false;
    }
    main.click();
    if (!await until(() => answers().length >= count && answers().every(
                               (a) => !!a.dataset.markdown))) {
      problem("the conversation came back with " + answers().length +
              " of its " + count + " answers");
      return false;
    }
    return true;
  }

  async function main() {
    mark("start");
    const questions = scenario.questions || [];
    let count = 0;
    if (page === "chat") {
      await signIn();
    } else {
      // The photo page asks its own question as it opens.
      if (await answered(1)) count = 1;
    }
    for (const text of questions) {
      await ask(text);
      if (!await answered(count + 1)) break;
      ++count;
    }
    const every = scenario.checkpoint_every || 0;
    const repeat = scenario.repeat || 0;
    let asked = 0;
    while (asked < repeat) {
      await ask("Question " + (++asked));
      if (!await answered(count + 1)) break;
      ++count;
      if (every && (asked === 1 || asked % every === 0)) {
        await checkpoint("q" + asked);
      }
    }
    mark("answers_end", {count: count});
    // What comes back on reopening is the same text again, not an answer.
    settled = count;
    for (let r = 1; r <= (scenario.reopen || 0); ++r) {
      if (!await reopen(count)) break;
      await checkpoint("reopen" + r);
    }
  }

  async function fromLaunchPage() {
    $("standin-sign-in").click();
    const shown = $("standin-user");
    await until(() => !!shown.textContent, 10000);
    if (!shown.textContent.startsWith("Signed in")) {
      await shell.invoke("log", {level: 3, message: "chat_road_done " +
          JSON.stringify({ok: false, problems: ["launch page: " +
                                                shown.textContent]})});
      return;
    }
    document.querySelector("a[href='photo-answer.html']").click();
  }

  main().catch((e) => problem("probe: " + (e && e.message)))
      .finally(handOut);
})();
