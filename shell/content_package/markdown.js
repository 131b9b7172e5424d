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

  const OPTIONS = {gfm: true, breaks: false, headerIds: false, mangle: false};

  // The HTML text the parser makes of `source`, before the sanitizer.
  function toHtml(source) {
    // A code fence still open while the answer streams is code so far; the
    // parser takes it as one only once a line break ends its last line.
    let text = String(source);
    if (!text.endsWith("\n")) text += "\n";
    return markedApi().parse(text, OPTIONS);
  }

  // How much of the start of `source` renders the same whatever text is
  // added after it: the top-level blocks before its last two. A block's
  // extent is settled once the next one has begun and that one's first line
  // is whole; the last two may still grow into each other. -1 when a link
  // definition is in it, which changes links anywhere before it; 0 when
  // nothing is settled yet.
  function stableLength(source) {
    // Read as toHtml() reads it.
    let text = String(source);
    if (!text.endsWith("\n")) text += "\n";
    const tokens = markedApi().lexer(text, OPTIONS);
    if (tokens.links && Object.keys(tokens.links).length) return -1;
    let k = tokens.length;
    for (let blocks = 0; k > 0 && blocks < 2;) {
      if (tokens[--k].type !== "space") ++blocks;
    }
    let length = 0;
    for (let i = 0; i < k; ++i) length += tokens[i].raw.length;
    // The parser reads tabs and line ends in a form of its own; where that
    // differs from the text, nothing counts as settled.
    const settled = tokens.slice(0, k).map((t) => t.raw).join("");
    return text.slice(0, length) === settled ? length : 0;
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

  // What each element shows: the settled start of its text and the nodes it
  // made, which a longer text that begins the same keeps as they are.
  // Parsing costs grow with the text (on this engine about 8 ms a KB), so a
  // streamed answer re-parses only its last blocks each frame.
  const shown = new WeakMap();

  // Replaces the content of `element` with `source` rendered.
  function render(element, source) {
    const text = String(source);
    const last = shown.get(element);
    let from = 0;
    let nodes = 0;
    let lastNode = null;
    // Kept only while the text still begins the same and nothing else has
    // written into the element.
    if (last && text.startsWith(last.prefix) &&
        (last.nodes === 0 ||
         element.childNodes[last.nodes - 1] === last.lastNode)) {
      from = last.prefix.length;
      nodes = last.nodes;
      lastNode = last.lastNode;
    }
    let rest = text.slice(from);
    let stable = stableLength(rest);
    if (stable < 0 && from > 0) {
      // A link definition came: what was kept may link differently now.
      from = 0;
      nodes = 0;
      lastNode = null;
      rest = text;
    }
    if (stable < 0) stable = 0;
    if (nodes === 0) {
      element.replaceChildren();
    } else {
      while (element.childNodes.length > nodes) element.lastChild.remove();
    }
    if (stable > 0) {
      const settled = sanitize(toHtml(rest.slice(0, stable)));
      nodes += settled.childNodes.length;
      lastNode = settled.lastChild || lastNode;
      element.appendChild(settled);
    }
    element.appendChild(sanitize(toHtml(rest.slice(stable))));
    shown.set(element, {prefix: text.slice(0, from + stable), nodes: nodes,
                        lastNode: lastNode});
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

  const api = {toHtml: toHtml, stableLength: stableLength, render: render,
               renderSoon: renderSoon, guardLinks: guardLinks,
               safeHref: safeHref};
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.answerMarkdown = api;
})(typeof window !== "undefined" ? window : globalThis);
