// Added to the built-in chat page by the Markdown fidelity test. Once the
// page has loaded, it renders each of the test's examples
// (window.markdownFidelityCases, written beside it by the test: [source,
// expected HTML] pairs) with the page's own renderer into an answer of the
// page's kind, shown over the page, and reports through the shell's "log"
// command whether the sanitized DOM is the expected one: one
// "markdown_fidelity_case" line per example, then "markdown_fidelity_done".
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;

  // A log line holds about 1 KB once quoted; longer ones go in parts.
  const PART = 240;
  let parts = 0;
  function send(line) {
    // Plain ASCII, so that nothing is lost between the page and the log.
    const text = line.replace(/[^\x20-\x7e]/g, (c) =>
        "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
    if (text.length <= PART) {
      shell.invoke("log", {level: 3, message: text});
      return;
    }
    const id = parts++;
    const n = Math.ceil(text.length / PART);
    for (let k = 0; k < n; ++k) {
      shell.invoke("log", {level: 3, message: "markdown_fidelity_part " + id +
                           " " + k + " " + n + " " +
                           text.slice(k * PART, (k + 1) * PART)});
    }
  }

  function escapeText(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;")
        .replace(/>/g, "&gt;").replace(/\u00a0/g, "&nbsp;");
  }
  // A node as HTML text in one form whatever wrote it: attributes sorted
  // (each with its value as the DOM holds it), text escaped the one way,
  // text of only white space between elements left out (the parser's line
  // ends between blocks are no content).
  const BETWEEN_BLOCKS =
      /^(?:UL|OL|LI|TABLE|THEAD|TBODY|TR|BLOCKQUOTE|DIV|#document-fragment)$/;
  function normal(node) {
    if (node.nodeType === Node.TEXT_NODE) {
      const parent = node.parentNode;
      if (/^\s*$/.test(node.data) && parent &&
          BETWEEN_BLOCKS.test(parent.nodeName)) {
        return "";
      }
      return escapeText(node.data);
    }
    if (node.nodeType === Node.COMMENT_NODE) return "<!--" + node.data + "-->";
    if (node.nodeType !== Node.ELEMENT_NODE) {
      return Array.from(node.childNodes, normal).join("");
    }
    const name = node.nodeName.toLowerCase();
    const attributes = Array.from(node.attributes)
        .map((a) => " " + a.name + "=\"" +
                    escapeText(a.value).replace(/"/g, "&quot;") + "\"")
        .sort().join("");
    const open = "<" + name + attributes + ">";
    if (/^(?:br|hr|input|img)$/.test(name)) return open;
    return open + Array.from(node.childNodes, normal).join("") +
           "</" + name + ">";
  }
  function normalHtml(html) {
    const template = document.createElement("template");
    template.innerHTML = html;
    return normal(template.content);
  }

  function run() {
    const cases = window.markdownFidelityCases;
    const render = window.answerMarkdown && window.answerMarkdown.render;
    if (!Array.isArray(cases) || typeof render !== "function") {
      send("markdown_fidelity_done " + JSON.stringify(
          {error: "no cases or no renderer", n: 0}));
      return;
    }
    // An answer as the page shows one, over the page, for the screenshot.
    const board = document.createElement("div");
    board.id = "markdown-fidelity-board";
    board.style.cssText = "position:fixed;inset:0;overflow:auto;z-index:99;" +
        "padding:8px;background:var(--bg, Canvas);columns:3;font-size:12px";
    document.body.appendChild(board);
    let passed = 0;
    cases.forEach(([source, expected], i) => {
      const turn = document.createElement("div");
      turn.className = "turn answer";
      turn.style.breakInside = "avoid";
      const text = document.createElement("div");
      text.className = "markdown";
      turn.appendChild(text);
      board.appendChild(turn);
      let got;
      try {
        render(text, source);
        got = Array.from(text.childNodes, normal).join("");
      } catch (e) {
        got = "render threw: " + String(e && e.message);
      }
      const want = normalHtml(expected);
      const ok = got === want;
      if (ok) ++passed;
      send("markdown_fidelity_case " + JSON.stringify(
          ok ? {i: i, ok: true} : {i: i, ok: false, got: got, want: want}));
    });
    // Nothing an example names (all on e.test) was asked for.
    const pictures = performance.getEntriesByType("resource")
        .filter((e) => /^https?:\/\/e\.test\//.test(e.name)).length;
    send("markdown_fidelity_done " + JSON.stringify(
        {n: cases.length, passed: passed, pictures: pictures,
         images: board.querySelectorAll("img").length}));
  }

  if (document.readyState === "complete") run();
  else window.addEventListener("load", run, {once: true});
})();
