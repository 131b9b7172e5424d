// Added by the page looks test to the chat, settings, favorites, memory,
// projects and knowledge pages. It reports, through the shell's "log"
// command, one "page_looks_mark" line each time what it sees changes: the
// page, the window's size, the theme on the root, every shown text whose
// contrast with what is painted behind it is below what can be read, and
// what the page's own still layout needs (the settings rows before and
// after a status line appears, the favorites tabs as lists load and tabs
// are chosen, the knowledge table's columns on every change of its rows).
// The test moves it on with keys no page uses: F6 and F7 choose the light
// and the dark theme as the chat page's buttons do, F8 goes on to the next
// page as a person would follow the links, F9 goes home to the chat page;
// on the knowledge page F4 deletes the file with the longest name.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const page = location.pathname.replace(/^.*\//, "").replace(/\.html$/, "");
  // Which load of a page this is, for the test to tell a fresh report from
  // the one before it left.
  const visit = Number(sessionStorage.getItem("page_looks_visit") || 0) + 1;
  sessionStorage.setItem("page_looks_visit", String(visit));
  const NEXT = {
    chat: "settings.html",
    settings: "favorites.html",
    favorites: "memory.html",
    memory: "projects.html",
  };
  const extra = {};
  // What is read again for every report, by its name in the report.
  const live = {};
  let ready = false;
  let problem = "";

  async function until(test, ms = 30000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(50);
    }
    return false;
  }

  // --- Colours.

  function rgba(text) {
    const m = /rgba?\(([^)]*)\)/.exec(text || "");
    if (!m) return null;
    const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return {r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1};
  }
  function over(top, under) {
    const a = top.a;
    return {
      r: top.r * a + under.r * (1 - a),
      g: top.g * a + under.g * (1 - a),
      b: top.b * a + under.b * (1 - a),
      a: 1,
    };
  }
  function luminance(c) {
    const f = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  }
  function ratio(a, b) {
    const x = luminance(a);
    const y = luminance(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  }
  // What is painted behind `element`: its own background and its
  // ancestors' laid one over the other, over the window's canvas.
  function backgroundOf(element) {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    let paint = getComputedStyle(document.documentElement).colorScheme ===
        "dark" ? {r: 18, g: 18, b: 18, a: 1} : {r: 255, g: 255, b: 255, a: 1};
    for (let i = layers.length - 1; i >= 0; --i) paint = over(layers[i], paint);
    return paint;
  }
  function hex(c) {
    return "#" + [c.r, c.g, c.b].map(
        (v) => Math.round(v).toString(16).padStart(2, "0")).join("");
  }
  function contrastOf(element) {
    const bg = backgroundOf(element);
    const fg = over(rgba(getComputedStyle(element).color), bg);
    return {ratio: Math.round(ratio(fg, bg) * 100) / 100, fg: hex(fg),
            bg: hex(bg)};
  }

  function shown(element) {
    if (!element || element.getClientRects().length === 0) return false;
    const r = element.getBoundingClientRect();
    return getComputedStyle(element).visibility !== "hidden" &&
        r.width > 1 && r.height > 1;
  }
  function describe(element) {
    return element.tagName.toLowerCase() +
        (element.id ? "#" + element.id : "") +
        (element.classList.length ? "." + element.classList[0] : "");
  }
  // A control that cannot be used (faded on purpose) needs no contrast.
  function faded(element) {
    for (let e = element; e; e = e.parentElement) {
      if (e.disabled || e.getAttribute("aria-disabled") === "true") {
        return true;
      }
      if (Number(getComputedStyle(e).opacity) < 1) return true;
    }
    return false;
  }
  // Every shown text below 4.5:1 (3:1 when large), at most LOW_MAX.
  const LOW_MAX = 12;
  function lowContrast() {
    const out = [];
    for (const element of document.body.querySelectorAll("*")) {
      if (out.length >= LOW_MAX) break;
      if (/^(SCRIPT|STYLE|OPTION)$/.test(element.tagName)) continue;
      const own = Array.from(element.childNodes).some(
          (n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own || !shown(element) || faded(element)) continue;
      const style = getComputedStyle(element);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.6 && Number(style.fontWeight) >= 600);
      const c = contrastOf(element);
      if (c.ratio < (large ? 3 : 4.5)) {
        out.push(describe(element) + " " + c.ratio + " " + c.fg + " on " +
                 c.bg + " \"" + element.textContent.trim().slice(0, 24) + "\"");
      }
    }
    return out;
  }

  // --- What each page needs of its layout.

  const boxes = (list) => Array.from(list).map((e) => {
    const r = e.getBoundingClientRect();
    return [Math.round(r.left * 10) / 10, Math.round(r.top * 10) / 10,
            Math.round(r.width * 10) / 10];
  });
  const count = (name) => Number(document.body.dataset[name] || 0);

  async function chat() {
    await until(() => !$("sign-in").hidden || !$("history").hidden, 120000);
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    await until(() => !$("history").hidden && $("history-select") &&
                      document.querySelector("#history-list .history-item"));
    // The selection's bar, with its list of projects to move into.
    if ($("history-select-bar").hidden) $("history-select").click();
    await until(() => !$("history-select-bar").hidden &&
                      $("history").dataset.projects !== undefined);
    $("history-project").scrollIntoView({block: "nearest"});
    live.picker = pickerNow;
  }

  // The list of projects as it is now (the window may have been resized).
  function pickerNow() {
    const picker = $("history-project");
    const r = picker.getBoundingClientRect();
    return Object.assign(contrastOf(picker), {
      shown: shown(picker),
      at: [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)],
      projects: Number($("history").dataset.projects),
      options: Array.from(picker.options).map((o) => contrastOf(o).ratio),
    });
  }

  async function settings() {
    await until(() => !$("autostart").disabled);
    const rows = () => boxes(document.querySelectorAll(".set-row"));
    extra.rows_before = rows();
    $("autostart").click();
    if (!await until(() => $("autostart-status").textContent.trim() !== "")) {
      problem = "no status after the switch";
    }
    extra.status = $("autostart-status").textContent.trim();
    extra.rows_after = rows();
  }

  async function favorites() {
    const tabs = () => boxes(document.querySelectorAll(".fav-tabs [role=tab]"));
    extra.tabs = [tabs()];
    await until(() => count("answers") >= 1);
    extra.tabs.push(tabs());
    for (const type of ["2", "3", "6", "1"]) {
      const before = count("answers");
      document.querySelector(".fav-tabs [data-type='" + type + "']").click();
      extra.tabs.push(tabs());
      await until(() => count("answers") > before &&
                        document.body.dataset.loading !== "true");
      extra.tabs.push(tabs());
    }
  }

  async function memory() {
    await until(() => document.body.dataset.ready === "true");
  }

  async function projects() {
    await until(() => document.body.dataset.ready === "true");
  }

  // The columns of the table each time its rows change: while the first
  // page is listed, and as a refresh lists it again.
  async function knowledge() {
    const layouts = new Set();
    const columns = () => boxes(document.querySelectorAll("#file-table th"));
    const note = () => {
      if (!$("file-table").hidden) layouts.add(JSON.stringify(columns()));
    };
    new MutationObserver(note).observe($("file-list"), {childList: true});
    await until(() => document.body.dataset.ready === "true" &&
                      !$("file-table").hidden);
    note();
    const loads = count("loads");
    $("refresh").click();
    await until(() => count("loads") > loads);
    note();
    extra.columns = columns();
    extra.layouts = layouts.size;
    extra.files = $("file-list").children.length;
    knowledgeLayouts = () => {
      note();
      extra.layouts = layouts.size;
      extra.columns = columns();
      extra.files = $("file-list").children.length;
    };
  }
  let knowledgeLayouts = null;

  // Deletes the file with the longest name, as a person ticks it and
  // presses Delete selected; the table lists the others.
  async function deleteLongest() {
    const rows = Array.from($("file-list").children);
    const longest = rows.reduce((a, b) =>
        b.querySelector(".file-title").textContent.length >
        a.querySelector(".file-title").textContent.length ? b : a);
    const deletes = count("deletes");
    longest.querySelector("input[type=checkbox]").click();
    $("delete-selected").click();
    await until(() => count("deletes") > deletes);
    knowledgeLayouts();
    extra.deleted = longest.dataset.id;
  }

  async function openKnowledge() {
    const row = Array.from(document.querySelectorAll(
        "#project-list .project-item")).find(
        (e) => e.querySelector(".project-label").textContent === "Thesis");
    if (!row) {
      problem = "no Thesis project";
      return;
    }
    row.querySelector("button").click();
    await until(() => document.body.dataset.details === row.dataset.id);
    $("open-knowledge").click();
  }

  const STEPS = {chat, settings, favorites, memory, projects,
                 "project-knowledge": knowledge};

  document.addEventListener("keydown", (event) => {
    if (event.key === "F6" || event.key === "F7") {
      event.preventDefault();
      const theme = event.key === "F6" ? "light" : "dark";
      if ($("theme-" + theme) && page === "chat") {
        $("theme-" + theme).click();
      } else {
        shell.invoke("apply_theme_setting", {theme: theme});
      }
    } else if (event.key === "F8") {
      event.preventDefault();
      if (page === "projects") openKnowledge();
      else location.href = NEXT[page] || "chat.html";
    } else if (event.key === "F4" && knowledgeLayouts) {
      event.preventDefault();
      deleteLongest().catch((e) => {
        problem = "probe: " + (e && e.message);
      });
    } else if (event.key === "F9") {
      event.preventDefault();
      location.href = "chat.html";
    }
  });

  // --- Reports.

  function state() {
    const body = getComputedStyle(document.body);
    const now = {};
    for (const name of Object.keys(live)) now[name] = live[name]();
    return Object.assign({
      page: page,
      visit: visit,
      ready: ready,
      problem: problem,
      w: innerWidth,
      h: innerHeight,
      dark: document.documentElement.classList.contains("dark"),
      scheme: getComputedStyle(document.documentElement).colorScheme,
      body_bg: hex(backgroundOf(document.body)),
      body_fg: hex(rgba(body.color)),
      low: ready ? lowContrast() : [],
    }, extra, now);
  }

  const PART = 240;
  let parts = 0;
  function send(line) {
    const pieces = [];
    if (line.length <= PART) {
      pieces.push(line);
    } else {
      const id = page + "-" + visit + "-" + parts++;
      const n = Math.ceil(line.length / PART);
      for (let k = 0; k < n; ++k) {
        pieces.push("page_looks_part " + id + " " + k + " " + n + " " +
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
      now = {page: page, visit: visit, probe_error: String(e && e.message)};
    }
    const text = JSON.stringify(now);
    if (text !== last) {
      last = text;
      send("page_looks_mark " +
           JSON.stringify(Object.assign({t: Date.now()}, now)));
    }
  }

  (STEPS[page] || (async () => {}))().catch((e) => {
    problem = "probe: " + (e && e.message);
  }).finally(() => {
    ready = true;
  });
  setInterval(report, 150);
})();
