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
  // The options as parse() reads them (the parser's defaults, with the
  // renderer above, under OPTIONS), for lexing and rendering apart.
  let merged = null;
  function parseOptions() {
    if (!merged) merged = Object.assign({}, markedApi().defaults, OPTIONS);
    return merged;
  }

  // A code fence still open while the answer streams is code so far; the
  // parser takes it as one only once a line break ends its last line.
  function lineEnded(source) {
    const text = String(source);
    return text.endsWith("\n") ? text : text + "\n";
  }

  // The HTML text the parser makes of `source`, before the sanitizer.
  function toHtml(source) {
    return markedApi().parse(lineEnded(source), OPTIONS);
  }

  function lex(text) {
    return markedApi().lexer(text, parseOptions());
  }

  // How many of `tokens` (the top-level blocks of `text`) are settled, and
  // the length of `text` they span; see stableLength().
  function settled(tokens, text) {
    if (tokens.links && Object.keys(tokens.links).length) {
      return {count: 0, length: -1};
    }
    let k = tokens.length;
    for (let blocks = 0; k > 0 && blocks < 2;) {
      if (tokens[--k].type !== "space") ++blocks;
    }
    let length = 0;
    for (let i = 0; i < k; ++i) length += tokens[i].raw.length;
    // The parser reads tabs and line ends in a form of its own; where that
    // differs from the text, nothing counts as settled.
    const raw = tokens.slice(0, k).map((t) => t.raw).join("");
    return text.slice(0, length) === raw ? {count: k, length: length}
                                         : {count: 0, length: 0};
  }

  // How much of the start of `source` renders the same whatever text is
  // added after it: the top-level blocks before its last two. A block's
  // extent is settled once the next one has begun and that one's first line
  // is whole; the last two may still grow into each other. -1 when a link
  // definition is in it, which changes links anywhere before it; 0 when
  // nothing is settled yet.
  function stableLength(source) {
    // Read as toHtml() reads it.
    const text = lineEnded(source);
    return settled(lex(text), text).length;
  }

  // A sanitizer of this module's own, configured once: the configuration
  // is read on every call otherwise, a good part of a frame's render, and
  // nothing else on the page can change what this one allows.
  let sanitizer = null;
  function sanitize(html) {
    if (!sanitizer) {
      const purify = root.DOMPurify;
      if (typeof purify !== "function" ||
          typeof purify.sanitize !== "function") {
        throw new Error("the sanitizer is missing");
      }
      const own = purify(root);
      own.setConfig({
        ALLOWED_TAGS: TAGS,
        ALLOWED_ATTR: ATTRIBUTES,
        ALLOWED_URI_REGEXP: SAFE_LINK,
        ALLOW_DATA_ATTR: false,
        RETURN_DOM_FRAGMENT: true,
      });
      sanitizer = own;
    }
    return sanitizer.sanitize(html);
  }

  // What each element shows: the settled start of its text and the nodes it
  // made, which a longer text that begins the same keeps as they are.
  // Parsing costs grow with the text (on this engine about 8 ms a KB), so a
  // streamed answer re-parses only its last blocks each frame.
  const shown = new WeakMap();

  // The sanitized nodes of some of a text's top-level blocks.
  function fragment(tokens) {
    return sanitize(markedApi().parser(tokens, parseOptions()));
  }

  // Replaces the content of `element` with `source` rendered. The text is
  // lexed once: its settled blocks and the rest are rendered from the same
  // tokens, as parse() would render them together.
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
    let rest = lineEnded(text.slice(from));
    let tokens = lex(rest);
    let stable = settled(tokens, rest);
    if (stable.length < 0 && from > 0) {
      // A link definition came: what was kept may link differently now.
      from = 0;
      nodes = 0;
      lastNode = null;
      rest = lineEnded(text);
      tokens = lex(rest);
      stable = settled(tokens, rest);
    }
    if (nodes === 0) {
      element.replaceChildren();
    } else {
      while (element.childNodes.length > nodes) element.lastChild.remove();
    }
    if (stable.count > 0) {
      const kept = fragment(tokens.slice(0, stable.count));
      nodes += kept.childNodes.length;
      lastNode = kept.lastChild || lastNode;
      element.appendChild(kept);
    }
    element.appendChild(fragment(tokens.slice(stable.count)));
    const prefix = text.slice(0, from + Math.max(0, stable.length));
    shown.set(element, {prefix: prefix, nodes: nodes, lastNode: lastNode,
                        text: text});
  }

  // How much of `source` a frame renders in `element`: what it shows
  // already and about FRAME_CHARS more (FIRST_CHARS when it shows nothing
  // of it yet), to the end of a block or a line. A long text that comes at
  // once (an answer bound when it was nearly written, a reloaded
  // conversation) thus starts to show within a frame and grows over the
  // next few, as a streamed one does, instead of holding the page for a
  // parse of the whole.
  const FIRST_CHARS = 256;
  const FRAME_CHARS = 1024;
  function frameEnd(element, source) {
    const last = shown.get(element);
    const done = last && source.startsWith(last.text) ? last.text.length : 0;
    const until = done + (done ? FRAME_CHARS : FIRST_CHARS);
    if (until >= source.length) return source.length;
    const block = source.lastIndexOf("\n\n", until);
    if (block > done) return block + 2;
    const line = source.lastIndexOf("\n", until);
    if (line > done) return line + 1;
    const next = source.indexOf("\n", until);
    return next < 0 ? source.length : next + 1;
  }

  // While an answer streams its text changes many times a frame; only the
  // newest text of each element is rendered, once per animation frame.
  const pending = new Map();
  let frame = 0;
  function renderSoon(element, source, done) {
    pending.set(element, {source: String(source), done: done});
    if (!frame) frame = root.requestAnimationFrame(renderPending);
  }

  function renderPending() {
    frame = 0;
    const batch = Array.from(pending.entries());
    pending.clear();
    for (const [target, job] of batch) {
      const end = frameEnd(target, job.source);
      render(target, job.source.slice(0, end));
      // The rest in the next frame, unless a newer text came for it.
      if (end < job.source.length && !pending.has(target)) {
        pending.set(target, job);
      }
      if (job.done) job.done(target);
    }
    if (pending.size && !frame) {
      frame = root.requestAnimationFrame(renderPending);
    }
  }

  // An answer of every block kind, for warmUp().
  const SAMPLE = "## Heading\n\nA paragraph with `code`, **strong**, " +
      "_emphasis_, ~~deleted~~ and [a link](https://example.test).\n\n" +
      "- one\n- two\n\n1. first\n2. second\n\n> quoted\n\n" +
      "```\ncode block\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n";

  // The first answer a page shows would otherwise wait for the parser's and
  // the sanitizer's first runs and for the engine's first layout of each
  // kind of block with the faces it uses (code, bold, a table): 50 to 90 ms
  // in all. Once the page has loaded and is idle, a sample of every
  // kind is rendered and laid out out of sight in an element of
  // `className` (the class that styles the page's answers), then removed.
  function warmUp(className) {
    const run = () => {
      const box = document.createElement("div");
      box.className = className;
      box.setAttribute("aria-hidden", "true");
      // Laid out, unlike a hidden element, but never seen.
      box.style.position = "fixed";
      box.style.left = "-10000px";
      box.style.top = "0";
      box.style.width = "40em";
      box.style.visibility = "hidden";
      document.body.appendChild(box);
      try {
        render(box, SAMPLE);
        void box.offsetHeight;
      } finally {
        box.remove();
      }
    };
    const idle = () => {
      if (typeof root.requestIdleCallback === "function") {
        root.requestIdleCallback(run, {timeout: 1000});
      } else {
        root.setTimeout(run, 100);
      }
    };
    if (document.readyState === "complete") idle();
    else root.addEventListener("load", idle, {once: true});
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
               safeHref: safeHref, warmUp: warmUp};
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.answerMarkdown = api;
})(typeof window !== "undefined" ? window : globalThis);
