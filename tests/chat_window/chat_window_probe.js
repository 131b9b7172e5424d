// Added to the built-in chat page by the chat-window test. It does nothing a
// user would not: it reports what the page shows, through the shell's "log"
// command, one "chat_road_mark" line each time that changes, so that the
// test (which types and presses keys through the X server) can wait for
// each step and check it. Typing "#fill" into the box stands for a long
// paste: the probe puts 7,990 characters there, as a paste would.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const $ = (id) => document.getElementById(id);
  const FILL = 7990;
  // What no answer may bring into the page.
  const FORBIDDEN = "script, img, iframe, object, embed, style, link, form, " +
                    "input, svg, math, video, audio, source, meta, base";

  // FNV-1a over the UTF-16 code units: the test's recordings are ASCII, so
  // the same digest over their bytes.
  function fnv(text) {
    let h = 0x811c9dc5;
    for (let i = 0; i < text.length; ++i) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    return h;
  }

  // Every element that was ever put into the transcript and could load or
  // run something, counted as it comes (before the next report), so that
  // one shown for a moment and replaced is counted too: what was never
  // there never loaded or ran.
  let everForbidden = 0;
  let everHandlers = 0;
  function handlersOf(element) {
    let n = 0;
    for (const attribute of element.attributes) {
      if (/^on/i.test(attribute.name)) ++n;
    }
    return n;
  }
  function countAdded(node) {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    for (const element of [node, ...node.querySelectorAll("*")]) {
      if (element.matches(FORBIDDEN)) ++everForbidden;
      everHandlers += handlersOf(element);
    }
  }
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") {
        if (/^on/i.test(record.attributeName)) ++everHandlers;
        continue;
      }
      record.addedNodes.forEach(countAdded);
    }
  }).observe($("transcript"), {childList: true, subtree: true,
                               attributes: true});

  function centre(element) {
    const r = element.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }

  function transcriptState() {
    const transcript = $("transcript");
    const answers = Array.from(transcript.querySelectorAll(".turn.answer"));
    const last = answers[answers.length - 1];
    const body = last ? last.querySelector(".markdown") : null;
    const count = (selector) => body ? body.querySelectorAll(selector).length : 0;
    let handlers = 0;
    for (const element of transcript.querySelectorAll("*")) {
      for (const attribute of element.attributes) {
        if (/^on/i.test(attribute.name) || attribute.name === "style" ||
            attribute.name === "src" || attribute.name === "srcdoc") {
          ++handlers;
        }
      }
    }
    const hrefs = Array.from(transcript.querySelectorAll("a[href]"),
                             (a) => a.getAttribute("href"));
    const copyButton = last && last.querySelector(".toolbar .copy");
    return {
      questions: Array.from(transcript.querySelectorAll(".turn.asked"),
                            (e) => e.textContent.slice(0, 100)),
      answers: answers.length,
      notices: Array.from(transcript.querySelectorAll(".turn.notice"),
                          (e) => e.textContent),
      length: last ? (last.dataset.markdown || "").length : 0,
      shown: body ? body.textContent.length : 0,
      // The answer's Markdown source, as a digest the test recomputes.
      digest: last ? fnv(last.dataset.markdown || "") : 0,
      text_start: body ? body.textContent.slice(0, 80) : "",
      // Markup in the answer is shown as the text it is.
      raw_shown: !!body && body.textContent.includes("<script>") &&
                 body.textContent.includes("<iframe"),
      failed: last ? last.dataset.failed === "true" : false,
      headings: count("h1, h2, h3, h4, h5, h6"),
      items: count("li"),
      tables: count("table"),
      cells: count("td"),
      codes: count("pre > code"),
      links: hrefs,
      inert: count(".inert-link"),
      forbidden: transcript.querySelectorAll(FORBIDDEN).length,
      handlers: handlers,
      ever_forbidden: everForbidden,
      ever_handlers: everHandlers,
      ran: window.__hostileRan === true,
      // The tool bar's Copy comes once the answer is finished.
      copy: !!copyButton && !copyButton.hidden && !copyButton.disabled,
      // Where the last answer's Copy button is, in the window.
      copy_at: copyButton ? centre(copyButton) : [],
      announce: last ? last.querySelector(".announce").textContent : "",
      regenerate: !!last && !last.querySelector(".regenerate").hidden,
    };
  }

  function state() {
    const box = $("question");
    if (box.value === "#fill") {
      box.value = "x".repeat(FILL);
      box.dispatchEvent(new Event("input"));
    }
    return Object.assign({
      signin: !$("sign-in").hidden,
      focused: document.activeElement ? document.activeElement.id : "",
      box_enabled: !box.disabled,
      box_at: centre(box),
      value: box.value.length > 200 ? "" : box.value,
      value_length: box.value.length,
      count: $("count").textContent,
      send: !$("send").disabled,
      stop: !$("stop").disabled,
      status: $("status").hidden ? "" : $("status").textContent,
      ask_error: $("ask-error").hidden ? "" : $("ask-error").textContent,
      conversations: $("conversations").children.length,
      list_status: $("list-status").textContent,
      dark: document.documentElement.classList.contains("dark"),
      theme_pressed: Array.from(document.querySelectorAll(
          ".theme [aria-pressed='true']"), (b) => b.id).join(),
      url: location.pathname,
    }, transcriptState());
  }

  // A log line holds about 1 KB; longer ones go out in numbered parts.
  const PART = 240;
  let parts = 0;
  function send(line) {
    const pieces = [];
    if (line.length <= PART) {
      pieces.push(line);
    } else {
      const id = parts++;
      const n = Math.ceil(line.length / PART);
      for (let k = 0; k < n; ++k) {
        pieces.push("chat_road_part " + id + " " + k + " " + n + " " +
                    line.slice(k * PART, (k + 1) * PART));
      }
    }
    for (const piece of pieces) shell.invoke("log", {level: 3, message: piece});
  }

  let last = "";
  function report() {
    let now;
    try {
      now = state();
    } catch (e) {
      now = {probe_error: String(e && e.message)};
    }
    const text = JSON.stringify(now);
    if (text !== last) {
      last = text;
      send("chat_road_mark " +
           JSON.stringify(Object.assign({step: "chat", t: Date.now()}, now)));
    }
  }
  setInterval(report, 100);
})();
