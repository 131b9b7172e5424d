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
  // Rows of the transcript taken out and put back in one go (moved or
  // attached again): a row that keeps its place is never taken out, so that
  // its layout, a selection or the focus in it stay.
  let rowsMoved = 0;
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "childList" && record.target === $("transcript")) {
        record.removedNodes.forEach((node) => {
          if (node.isConnected) ++rowsMoved;
        });
      }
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
    const first = answers[0];
    const favorite = first && first.querySelector(".toolbar .favorite");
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
      text_end: body ? body.textContent.slice(-80) : "",
      // A streaming answer is busy, so that the live region reads it once.
      busy: last ? last.getAttribute("aria-busy") || "" : "",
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
      rows_moved: rowsMoved,
      ran: window.__hostileRan === true,
      // The tool bar's Copy comes once the answer is finished.
      copy: !!copyButton && !copyButton.hidden && !copyButton.disabled,
      // Where the last answer's Copy button is, in the window.
      copy_at: copyButton ? centre(copyButton) : [],
      announce: last ? last.querySelector(".announce").textContent : "",
      regenerate: !!last && !last.querySelector(".regenerate").hidden,
      // The first answer's "Add to favorites": shown, where, its name, what
      // it says and whether it is pressed (saved).
      favorite: !!favorite && !favorite.hidden && !favorite.disabled,
      favorite_at: favorite && !favorite.hidden ? centre(favorite) : [],
      favorite_name: favorite ? favorite.getAttribute("aria-label") || "" : "",
      favorite_text: favorite ? favorite.textContent : "",
      favorite_pressed: !!favorite &&
          favorite.getAttribute("aria-pressed") === "true",
      first_announce: first ? first.querySelector(".announce").textContent : "",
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
      // A row of the conversation list counts as the list, its one stop.
      focused: !document.activeElement ? "" :
          document.activeElement.closest("#history-list") ? "history-list" :
          document.activeElement.id,
      box_enabled: !box.disabled,
      box_at: centre(box),
      value: box.value.length > 200 ? "" : box.value,
      value_length: box.value.length,
      count: $("count").textContent,
      send: !$("send").disabled,
      stop: !$("stop").disabled,
      status: $("status").hidden ? "" : $("status").textContent,
      ask_error: $("ask-error").hidden ? "" : $("ask-error").textContent,
      toast: $("toast").hidden ? "" : $("toast").textContent,
      list_status: $("list-status").textContent,
      history_status: $("history-status").textContent,
    }, pageState(), listState(), transcriptState(), codeState());
  }

  // The conversation list of the sidebar: its rows, the open one, the one
  // with the focus, its row menu and the dialog that asks before a delete.
  function listState() {
    const rows = Array.from(document.querySelectorAll(
        "#history-list .history-item"));
    const open = rows.filter((e) => e.getAttribute("aria-selected") === "true");
    const active = document.activeElement;
    const focusedRow = active && active.closest ?
        active.closest("#history-list .history-item") : null;
    const menu = document.getElementById("history-row-menu");
    const button = open.length ?
        open[0].querySelector(".history-menu-button") : null;
    const confirm = $("history-confirm");
    return {
      conversations: rows.length,
      row_ids: rows.slice(0, 8).map((e) => e.dataset.id),
      pinned_count: rows.filter((e) => e.classList.contains("pinned")).length,
      // Rows the page put in before the model's list held them.
      local_rows: rows.filter((e) => e.classList.contains("local")).length,
      open_rows: open.length,
      open_row: open.length ? open[0].dataset.id : "",
      open_index: open.length ? rows.indexOf(open[0]) : -1,
      open_title: open.length ?
          open[0].querySelector(".history-title").textContent : "",
      open_current: open.length ?
          open[0].getAttribute("aria-current") || "" : "",
      focused_row: focusedRow && focusedRow === active ?
          focusedRow.dataset.id : "",
      focused_index: focusedRow ? rows.indexOf(focusedRow) : -1,
      tab_stops: rows.filter((e) => e.tabIndex === 0).length +
          ($("history-list").tabIndex === 0 ? 1 : 0),
      unnamed: rows.filter((e) => !e.getAttribute("aria-labelledby")).length +
          rows.filter((e) => {
            const b = e.querySelector(".history-menu-button");
            return !b || !b.getAttribute("aria-label");
          }).length,
      menu: menu ? $("history").dataset.menu || "" : "",
      menu_items: menu ? Array.from(menu.querySelectorAll("[role=menuitem]"),
                                    (b) => b.textContent) : [],
      menu_focus: menu && menu.contains(active) ? active.textContent : "",
      menu_button_at: button && button.getClientRects().length ?
          centre(button) : [],
      menu_button_name: button ? button.getAttribute("aria-label") : "",
      confirm: confirm && !confirm.hidden ? "open" :
          ($("history").dataset.confirm || ""),
      favorites_at: $("history-favorites").getClientRects().length ?
          centre($("history-favorites")) : [],
      history_toggle: !!$("history-toggle"),
    };
  }

  // The last answer's first code block: its header (the fence's language,
  // the Copy button and what that says) and the highlighter's spans.
  function codeState() {
    const answers = document.querySelectorAll("#transcript .turn.answer");
    const last = answers[answers.length - 1];
    const blocks = last ?
        Array.from(last.querySelectorAll(".markdown .code-block")) : [];
    const block = blocks[0];
    if (!block) return {code_blocks: 0};
    const label = block.querySelector(".code-language");
    const button = block.querySelector(".code-copy");
    const spans = Array.from(block.querySelectorAll("pre span"));
    return {
      code_blocks: blocks.length,
      code_language: label && !label.hidden ? label.textContent : "",
      code_copy_name: button ? button.getAttribute("aria-label") : "",
      code_copy_at: button ? centre(button) : [],
      code_status: block.querySelector(".code-status").textContent,
      code_spans: spans.length,
      // Spans of a class the highlighter does not give.
      code_foreign: spans.filter((e) => Array.from(e.classList).some(
          (c) => !c.startsWith("hljs"))).length,
    };
  }

  function pageState() {
    return {
      dark: document.documentElement.classList.contains("dark"),
      theme_pressed: Array.from(document.querySelectorAll(
          ".theme [aria-pressed='true']"), (b) => b.id).join(),
      url: location.pathname,
    };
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
