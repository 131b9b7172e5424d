// Renders an answer's Markdown into the page, for every page that shows
// answers. The text comes from the server, so it is treated as hostile: the
// parser (vendor/marked.min.js) is told to show raw HTML as text, links
// other than http, https and mailto keep only their text, pictures become
// links and are never fetched; then the sanitizer (vendor/purify.min.js)
// keeps only the elements and attributes the parser's own output uses, so
// that nothing the parser let through by mistake can run or style itself.
// Links never navigate the page: guardLinks() hands them to the browser.
(function (root) {
  "use strict";

  const SAFE_LINK = /^(?:https?:|mailto:)/i;
  // What the parser emits for the Markdown this module lets through.
  const TAGS = ["p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "ul",
                "ol", "li", "pre", "code", "strong", "em", "del", "table",
                "thead", "tbody", "tr", "th", "td", "blockquote", "a",
                "span"];
  const ATTRIBUTES = ["href", "title", "align", "start", "class"];

  function escape(text) {
    return String(text).replace(/[&<>"']/g, (c) => ({
      "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;",
    })[c]);
  }

  // The address as it will be followed, or "" when it is not one a click
  // may open. Entities and spaces are undone first, so that "jav&#x61;script:"
  // or " javascript:" do not pass for something else.
  function safeHref(href) {
    let text = String(href || "");
    text = text.replace(/&#x([0-9a-f]+);?/gi,
                        (_, h) => String.fromCodePoint(parseInt(h, 16) || 32))
               .replace(/&#(\d+);?/g,
                        (_, d) => String.fromCodePoint(Number(d) || 32))
               .replace(/[\u0000-\u0020\u007f]+/g, "");
    return SAFE_LINK.test(text) ? text : "";
  }

  function link(href, title, text) {
    const safe = safeHref(href);
    if (!safe) return "<span class=\"inert-link\">" + text + "</span>";
    return "<a href=\"" + escape(safe) + "\"" +
           (title ? " title=\"" + escape(title) + "\"" : "") + ">" + text +
           "</a>";
  }

  const renderer = {
    // Raw HTML, as a block or inline, is shown as the text it is.
    html(html) { return escape(html); },
    link: link,
    // A picture is a link to it: the page never loads what an answer names.
    image(href, title, text) {
      return link(href, title, escape(text || href || ""));
    },
  };

  let parser = null;
  function markedApi() {
    if (parser) return parser;
    const marked = root.marked;
    if (!marked || typeof marked.Marked !== "function" &&
        typeof marked.parse !== "function") {
      throw new Error("the Markdown parser is missing");
    }
    parser = marked;
    parser.use({renderer: renderer});
    return parser;
  }

  // The HTML text the parser makes of `source`, before the sanitizer.
  function toHtml(source) {
    // A code fence still open while the answer streams is code so far; the
    // parser takes it as one only once a line break ends its last line.
    let text = String(source);
    if (!text.endsWith("\n")) text += "\n";
    return markedApi().parse(text, {
      gfm: true, breaks: false, headerIds: false, mangle: false,
    });
  }

  function sanitize(html) {
    const purify = root.DOMPurify;
    if (!purify || typeof purify.sanitize !== "function") {
      throw new Error("the sanitizer is missing");
    }
    return purify.sanitize(html, {
      ALLOWED_TAGS: TAGS,
      ALLOWED_ATTR: ATTRIBUTES,
      ALLOWED_URI_REGEXP: SAFE_LINK,
      ALLOW_DATA_ATTR: false,
      RETURN_DOM_FRAGMENT: true,
    });
  }

  // Replaces the content of `element` with `source` rendered.
  function render(element, source) {
    element.replaceChildren(sanitize(toHtml(source)));
  }

  // While an answer streams its text changes many times a frame; only the
  // newest text of each element is rendered, once per animation frame.
  const pending = new Map();
  let frame = 0;
  function renderSoon(element, source, done) {
    pending.set(element, {source: source, done: done});
    if (frame) return;
    frame = root.requestAnimationFrame(() => {
      frame = 0;
      const batch = Array.from(pending.entries());
      pending.clear();
      for (const [target, job] of batch) {
        render(target, job.source);
        if (job.done) job.done(target);
      }
    });
  }

  // Clicks on links inside `container` go to `open` with the address and
  // never navigate the page; a link the sanitizer left without an address
  // does nothing.
  function guardLinks(container, open) {
    const handle = (event) => {
      const a = event.target.closest && event.target.closest("a");
      if (!a || !container.contains(a)) return;
      event.preventDefault();
      if (event.type !== "click") return;
      const href = safeHref(a.getAttribute("href"));
      if (href) open(href);
    };
    container.addEventListener("click", handle);
    container.addEventListener("auxclick", handle);
  }

  const api = {toHtml: toHtml, render: render, renderSoon: renderSoon,
               guardLinks: guardLinks, safeHref: safeHref};
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.answerMarkdown = api;
})(typeof window !== "undefined" ? window : globalThis);
