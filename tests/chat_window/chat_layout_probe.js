// Added to the built-in chat page by the chat-window layout test. It does
// nothing a user would not: it reports what the page shows and where,
// through the shell's "log" command, one "chat_layout_mark" line each time
// that changes, so that the test (which resizes the window, clicks and
// presses keys through the X server) can wait for each step and check it.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const $ = (id) => document.getElementById(id);
  // Half a pixel of rounding either way is no overflow.
  const SLACK = 1;

  // Boxes that scroll their own wide content sideways by design.
  const SCROLLS_SIDEWAYS = "pre, table";

  function shown(element) {
    if (!element || element.getClientRects().length === 0) return false;
    const style = getComputedStyle(element);
    if (style.visibility === "hidden") return false;
    const r = element.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }

  function describe(element) {
    const r = element.getBoundingClientRect();
    return element.tagName.toLowerCase() +
        (element.id ? "#" + element.id : "") +
        (element.classList.length ? "." + element.classList[0] : "") +
        "[" + Math.round(r.left) + "," + Math.round(r.top) + "," +
        Math.round(r.right) + "," + Math.round(r.bottom) + "]";
  }

  // Every shown element whose box leaves the window sideways, or leaves
  // the box that scrolls it: outside a scrolling box an element must lie
  // inside the window whole; inside one, inside that box sideways (it may
  // be scrolled out of sight up or down). What a box clips on purpose
  // (an ellipsis, a strip that keeps what fits) is the clipping box's.
  function overflows() {
    const out = [];
    let checked = 0;
    for (const element of document.body.querySelectorAll("*")) {
      if (!shown(element)) continue;
      let container = null;
      let clipped = false;
      // What is fixed to the window answers to the window alone.
      const fixed = getComputedStyle(element).position === "fixed";
      for (let up = fixed ? null : element.parentElement;
           up && up !== document.body;
           up = up.parentElement) {
        const style = getComputedStyle(up);
        const scrolls = style.overflowY === "auto" ||
            style.overflowY === "scroll";
        // A pane fixed to the window answers to it, unless it scrolls its
        // own content (a folded sidebar in a low window).
        if (style.position === "fixed" && !scrolls) break;
        if (style.overflowX === "visible" && style.overflowY === "visible") {
          continue;
        }
        if (style.overflowX === "hidden" || style.overflowX === "clip" ||
            up.matches(SCROLLS_SIDEWAYS)) {
          clipped = true;
        }
        container = up;
        break;
      }
      // The scrolling pane itself lies inside the window.
      if (container && getComputedStyle(container).position === "fixed" &&
          !inside(container, document.documentElement)) {
        out.push(describe(container));
      }
      if (clipped) continue;
      ++checked;
      const r = element.getBoundingClientRect();
      let bad;
      if (container) {
        const c = container.getBoundingClientRect();
        bad = r.left < c.left - SLACK || r.right > c.right + SLACK;
      } else {
        bad = r.left < -SLACK || r.right > innerWidth + SLACK ||
              r.top < -SLACK || r.bottom > innerHeight + SLACK;
      }
      if (bad) out.push(describe(element));
    }
    return {list: out.slice(0, 4), count: out.length, checked: checked};
  }

  function inside(inner, outer) {
    const a = inner.getBoundingClientRect();
    const b = outer.getBoundingClientRect();
    return a.left >= b.left - SLACK && a.right <= b.right + SLACK &&
           a.top >= b.top - SLACK && a.bottom <= b.bottom + SLACK;
  }

  function centre(element) {
    const r = element.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }

  // The loading line, each time it was shown and went again, however
  // briefly: a record whose old value is none ends a time it was visible.
  let loadingShown = 0;
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.oldValue === null) ++loadingShown;
    }
  }).observe($("transcript-loading"), {attributes: true,
                                       attributeFilter: ["hidden"],
                                       attributeOldValue: true});
  // Every thinking line that came into the transcript.
  let thinkingAdded = 0;
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        thinkingAdded += node.matches(".thinking") ? 1 :
            node.querySelectorAll(".thinking").length;
      }
    }
  }).observe($("transcript"), {childList: true, subtree: true});

  // The window's own minimum (800 x 600) is what a desktop's window
  // manager holds it to; the test's X server has none, and the toolkit
  // holds it there itself. The test looks at sizes down to the smallest the
  // page is made for, so the probe lowers the minimum to that.
  let minSize = "";
  shell.invoke("plugin:window|set_min_size",
               {value: {width: 640, height: 480}}).then(
      () => { minSize = "640x480"; },
      (e) => { minSize = "refused: " + ((e && e.message) || e); });

  function intersects(a, b) {
    return a.left < b.right - SLACK && b.left < a.right - SLACK &&
           a.top < b.bottom - SLACK && b.top < a.bottom - SLACK;
  }

  // The last answer's tool bar as a reader sees it: on how many lines its
  // controls lie, whether it lies inside the transcript's column and in
  // sight, where its buttons are, and what its announcement says and
  // whether that is wholly seen (not cut, not under the box's skill chips).
  function toolbarState(last) {
    const bar = last && last.querySelector(".toolbar");
    if (!bar || !shown(bar)) return null;
    const controls = Array.from(bar.querySelectorAll("button, select"))
        .filter(shown);
    const tops = [];
    for (const c of controls) {
      const top = c.getBoundingClientRect().top;
      if (!tops.some((t) => Math.abs(t - top) < 6)) tops.push(top);
    }
    const scroller = $("scroller").getBoundingClientRect();
    const column = $("transcript").getBoundingClientRect();
    const b = bar.getBoundingClientRect();
    const right = Math.max(...controls.map((c) =>
        c.getBoundingClientRect().right));
    const at = (cls) => {
      const e = bar.querySelector(cls);
      return e && shown(e) ? centre(e) : [];
    };
    const announce = bar.querySelector(".announce");
    const chips = $("skills-area");
    const a = announce.getBoundingClientRect();
    const seenWhole = !!announce.textContent && shown(announce) &&
        announce.scrollWidth <= announce.clientWidth + SLACK &&
        a.top >= scroller.top - SLACK && a.bottom <= scroller.bottom + SLACK &&
        !(shown(chips) && intersects(a, chips.getBoundingClientRect()));
    const favorite = bar.querySelector(".favorite");
    return {
      lines: tops.length,
      controls: controls.length,
      in_column: right <= column.right + SLACK && b.left >= column.left - SLACK,
      in_view: b.top >= scroller.top - SLACK &&
          b.bottom <= scroller.bottom + SLACK,
      copy_at: at(".copy"),
      share_at: at(".share"),
      regenerate_at: at(".regenerate"),
      favorite_at: at(".favorite"),
      favorite_pressed: !!favorite &&
          favorite.getAttribute("aria-pressed") === "true",
      announce: announce.textContent,
      announce_seen: seenWhole,
    };
  }

  // How much of its line each listed conversation's title may use: the
  // least, over the rows shown, of the title's width over its line's.
  function titleRoom(rows) {
    let least = 1;
    for (const row of rows) {
      const title = row.querySelector(".history-title");
      const line = row.querySelector(".history-open");
      if (!shown(title) || !shown(line)) continue;
      const style = getComputedStyle(line);
      const room = line.clientWidth - parseFloat(style.paddingLeft) -
          parseFloat(style.paddingRight);
      if (room > 0) least = Math.min(least, title.clientWidth / room);
    }
    return Math.round(least * 100) / 100;
  }

  function state() {
    const app = document.querySelector(".app");
    const box = document.querySelector(".composer .box");
    const boxControls = Array.from(box.querySelectorAll("button, .count"))
        .filter(shown);
    const outOfBox = boxControls.filter((b) => !inside(b, box))
        .map(describe);
    const toggles = {};
    for (const id of ["sidebar-toggle", "history-toggle"]) {
      const t = $(id);
      toggles[id] = shown(t) ?
          {at: centre(t), expanded: t.getAttribute("aria-expanded")} : null;
    }
    const open = app.classList.contains("open-sidebar") ? "sidebar" :
        app.classList.contains("open-history") ? "history" : "";
    const pane = open ? $(open) : null;
    const thinking = Array.from(
        $("transcript").querySelectorAll(".turn.answer .thinking"))
        .filter(shown);
    const answers = $("transcript").querySelectorAll(".turn.answer");
    const last = answers[answers.length - 1];
    const rows = Array.from(document.querySelectorAll(
        "#history-list .history-item"));
    // The conversation last asked in the window, as the list shows it.
    const asked = rows.find((e) => e.dataset.id === $("history").dataset.asked);
    const firstMenu = rows.length ?
        rows[0].querySelector(".history-menu-button") : null;
    const menu = document.getElementById("history-row-menu");
    const active = document.activeElement;
    const layout = overflows();
    // The enabled buttons of the history pane and of a dialog over the
    // page, by their text, where a click lands on them.
    const paneButtons = {};
    for (const b of document.querySelectorAll(
             "#history button, .history-confirm button")) {
      const label = b.textContent.trim();
      if (label && !b.disabled && shown(b) && !(label in paneButtons)) {
        paneButtons[label] = centre(b);
      }
    }
    const dialog = document.querySelector('[aria-modal="true"]');
    return {
      w: innerWidth,
      min_size: minSize,
      h: innerHeight,
      dark: document.documentElement.classList.contains("dark"),
      signin: !$("sign-in").hidden,
      box_enabled: !$("question").disabled,
      box_at: centre($("question")),
      box_value: $("question").value.slice(0, 80),
      focused: document.activeElement ? document.activeElement.id : "",
      focus_in: pane ? pane.contains(document.activeElement) : false,
      over: layout.list,
      over_n: layout.count,
      checked: layout.checked,
      box_controls: boxControls.length,
      out_of_box: outOfBox,
      chat_w: Math.round(document.querySelector("main.chat")
                             .getBoundingClientRect().width),
      sidebar_shown: shown($("sidebar")),
      history_shown: shown($("history")),
      toggles: toggles,
      open: open,
      pane_in_view: pane ? inside(pane, document.documentElement) : false,
      pane_buttons: paneButtons,
      history_first_at: (() => {
        const row = document.querySelector("#history-list .history-open");
        return row && shown(row) ? centre(row) : [];
      })(),
      dialog: shown(dialog),
      theme_at: {light: centre($("theme-light")), dark: centre($("theme-dark"))},
      list_empty: shown($("history-empty")) ?
          $("history-empty").textContent.replace(/\s+/g, " ").trim() : "",
      conversations: rows.length,
      first_row: rows.length ? rows[0].dataset.id : "",
      asked_at: asked && shown(asked) ? centre(asked) : [],
      first_menu_at: firstMenu && shown(firstMenu) ? centre(firstMenu) : [],
      menu: menu && shown(menu) ? $("history").dataset.menu || "" : "",
      menu_in_view: !!menu && inside(menu, document.documentElement),
      menu_focus: menu && menu.contains(active) ? active.textContent : "",
      focused_row: active && active.matches &&
          active.matches("#history-list .history-item") ?
          active.dataset.id : "",
      loading: shown($("transcript-loading")),
      loading_shown: loadingShown,
      thinking: thinking.length,
      thinking_text: thinking.length ? thinking[0].textContent : "",
      thinking_role: thinking.length ? thinking[0].getAttribute("role") : "",
      thinking_added: thinkingAdded,
      answers: answers.length,
      answer_len: last ? (last.dataset.markdown || "").length : 0,
      failed: !!last && last.dataset.failed === "true",
      notices: $("transcript").querySelectorAll(".turn.notice").length,
      stop: !$("stop").disabled,
      ask_error: $("ask-error").hidden ? "" : $("ask-error").textContent,
      toolbar: toolbarState(last),
      editing: !$("edit-bar").hidden,
      scroller_at: centre($("scroller")),
      // How far the page itself scrolls: its panes scroll, it never does.
      page_scroll: Math.max(0, document.documentElement.scrollHeight -
                               innerHeight),
      title_room: titleRoom(rows),
      history_status: $("history-status").textContent,
      asked_last: asked ?
          asked.querySelector(".history-last").textContent : "",
      // The sidebar's buttons that start a conversation, by their text.
      new_buttons: Array.from($("sidebar").querySelectorAll("button"))
          .filter((b) => shown(b) && /^New\b/.test(b.textContent.trim()))
          .map((b) => b.textContent.trim()),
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
        pieces.push("chat_layout_part " + id + " " + k + " " + n + " " +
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
      send("chat_layout_mark " + JSON.stringify(Object.assign({t: Date.now()},
                                                              now)));
    }
  }
  setInterval(report, 150);
})();
