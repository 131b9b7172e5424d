// Renders an answer's Markdown into the page, for every page that shows
// answers. The text comes from the server, so it is treated as hostile: the
// parser (vendor/marked.min.js) is told to show raw HTML as text, links
// other than http, https and mailto keep only their text, pictures become
// links and are never fetched; code is coloured by the highlighter
// (vendor/highlight.min.js, when the page loads it) from escaped text; then
// the sanitizer (vendor/purify.min.js) keeps only the elements and
// attributes the parser's and the highlighter's own output uses, so that
// nothing either let through by mistake can run or style itself.
// Links never navigate the page: guardLinks() hands them to the browser.
// Each code block gets a header with its language and a Copy button, made
// with DOM calls after the sanitizer, so that no answer can make one.
(function (root) {
  "use strict";

  const SAFE_LINK = /^(?:https?:|mailto:)/i;
  // What the parser emits for the Markdown this module lets through.
  const TAGS = ["p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "ul",
                "ol", "li", "pre", "code", "strong", "em", "del", "table",
                "thead", "tbody", "tr", "th", "td", "blockquote", "a",
                "span", "input"];
  const ATTRIBUTES = ["href", "title", "align", "start", "class", "type",
                      "checked", "disabled"];

  function escape(text) {
    return String(text).replace(/[&<>"']/g, (c) => ({
      "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;",
    })[c]);
  }

  // `text` escaped for HTML where it is not already: an entity or a
  // character reference is kept as it is. The parser hands a link's title
  // and a picture's description over escaped so; escaping them again would
  // show "&amp;" where the answer wrote "&".
  function escapeOnce(text) {
    return String(text).replace(
        /&(?!#\d{1,7};|#x[0-9a-f]{1,6};|[a-z][a-z0-9]{1,31};)|[<>"']/gi,
        (c) => escape(c));
  }

  // The few named references an address holds in practice; the parser
  // itself writes "&amp;" and the rest into the addresses of autolinks and
  // bare URLs. One pass, so that "&amp;#106;" stays the text "&#106;".
  const NAMED = {amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'"};
  function unescapeEntities(text) {
    return String(text).replace(
        /&(?:#x([0-9a-f]+);?|#(\d+);?|(amp|lt|gt|quot|apos);)/gi,
        (whole, hex, decimal, name) => {
          if (name) return NAMED[name.toLowerCase()];
          const code = hex ? parseInt(hex, 16) : Number(decimal);
          return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) :
                                                "\ufffd";
        });
  }

  // An address written as a URL is: each character a URL may not hold
  // (a space, a backslash, a backtick, a bracket, a letter beyond ASCII in
  // UTF-8, a "%" that starts no escape) percent-encoded, the escapes
  // already in it kept.
  const URL_SAFE = /[A-Za-z0-9;/?:@&=+$,\-_.!~*'()#]/;
  function encodeHref(text) {
    const chars = Array.from(String(text));
    return chars.map((c, i) => {
      if (URL_SAFE.test(c)) return c;
      if (c === "%") {
        const next = (chars[i + 1] || "") + (chars[i + 2] || "");
        return /^[0-9a-f]{2}$/i.test(next) ? c : "%25";
      }
      let code = c.codePointAt(0);
      // A lone surrogate is no character UTF-8 can hold.
      if (code >= 0xd800 && code <= 0xdfff) code = 0xfffd;
      return encodeURIComponent(String.fromCodePoint(code));
    }).join("");
  }

  // The address as it will be followed, or "" when it is not one a click
  // may open. Entities are undone and spaces and control characters taken
  // out before the check, so that "jav&#x61;script:" or " javascript:" do
  // not pass for something else; the address kept has its own spaces
  // (inside it, percent-encoded) and only tabs and line ends removed, as a
  // browser reads it.
  function safeHref(href) {
    const text = unescapeEntities(href || "");
    const bare = text.replace(/[\u0000-\u0020\u007f]+/g, "");
    if (!SAFE_LINK.test(bare)) return "";
    return encodeHref(text.replace(/[\t\n\r]+/g, "")
                          .replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, ""));
  }

  // `text` is the link's content as HTML; `title` comes escaped.
  function link(href, title, text) {
    const safe = safeHref(href);
    if (!safe) return "<span class=\"inert-link\">" + text + "</span>";
    return "<a href=\"" + escape(safe) + "\"" +
           (title ? " title=\"" + escapeOnce(title) + "\"" : "") + ">" + text +
           "</a>";
  }

  // Code longer than this is shown uncoloured: the highlighter works through
  // the whole text at once, and a block this long would hold the page for a
  // good part of a second on every frame that re-renders it.
  const HIGHLIGHT_LIMIT = 20000;
  // The last few blocks coloured, by language and text: a streamed answer
  // renders its last blocks again each frame, mostly with the same code.
  const HIGHLIGHT_CACHE = 8;
  const highlights = new Map();
  let highlighterReady = false;

  function highlighter() {
    const hljs = root.hljs;
    if (!hljs || typeof hljs.highlight !== "function" ||
        typeof hljs.getLanguage !== "function") {
      return null;
    }
    if (!highlighterReady) {
      highlighterReady = true;
      // Its release notice on the first call is for the page's developer,
      // who already knows; it only fills the page's log.
      if (typeof hljs.configure === "function") {
        hljs.configure({hideUpgradeWarningAcceptNoSupportOrSecurityUpdates:
                            true, classPrefix: "hljs-"});
      }
    }
    return hljs;
  }

  // The HTML text of `text` coloured as `language`, or "" when it is to be
  // shown plain: no language named, one the highlighter does not know, or
  // a block too long. The highlighter escapes the text itself and adds only
  // spans of its classes; the sanitizer holds it to that.
  function highlighted(text, language) {
    if (!language || text.length > HIGHLIGHT_LIMIT) return "";
    const hljs = highlighter();
    if (!hljs || !hljs.getLanguage(language)) return "";
    const key = language + "\n" + text;
    if (highlights.has(key)) return highlights.get(key);
    let html = "";
    try {
      // Release 10 and later take the language as an option.
      const major = parseInt(String(hljs.versionString || "9"), 10);
      const result = major >= 10 ?
          hljs.highlight(text, {language: language, ignoreIllegals: true}) :
          hljs.highlight(language, text, true);
      html = result && typeof result.value === "string" ? result.value : "";
      // Code in another language inside (a script in HTML) is marked with
      // that language's name as a class of no style here.
      html = html.replace(/<span class="(?!hljs-)[^"]*">/g, "<span>");
    } catch (e) {
      html = "";
    }
    highlights.set(key, html);
    if (highlights.size > HIGHLIGHT_CACHE) {
      highlights.delete(highlights.keys().next().value);
    }
    return html;
  }

  // An entity or character reference resolved, or null when only the
  // page's HTML parser knows it: the numeric ones and the five an address
  // holds are resolved here; any other name is resolved by the document
  // when there is one (a textarea reads its content as text, so nothing in
  // it is markup). A name that is no entity comes back as written, also
  // one the HTML parser would read as an old entity and the rest of the
  // name ("&notit;" as "¬it;"): CommonMark takes only whole names.
  const REFERENCE = /&(?:#\d{1,7}|#x[0-9a-f]{1,6}|[a-z][a-z0-9]{1,31});/gi;
  function resolveReference(reference) {
    const simple = unescapeEntities(reference);
    if (simple !== reference) return simple;
    const doc = root.document;
    if (!doc || typeof doc.createElement !== "function") return null;
    const area = doc.createElement("textarea");
    area.innerHTML = reference;
    const value = area.value;
    return value.length > 1 && value.endsWith(";") ? reference : value;
  }

  // The language a fence names, as text and as HTML: the first word of its
  // info string once its references are resolved, as CommonMark reads it
  // ("f&ouml;&ouml;" names "föö"). The parser hands the info string over
  // with its references as written; escaping them as they are would show
  // "f&ouml;&ouml;". Each is resolved once, so "&amp;ouml;" names the text
  // "&ouml;"; one left to the page's parser is written as it came.
  function fenceLanguage(infostring) {
    const info = String(infostring || "").trim();
    const parts = [];  // [text, html] pieces, in order
    const literal = (chunk) => {
      for (const c of chunk) parts.push([c, escape(c)]);
    };
    let last = 0;
    for (const match of info.matchAll(REFERENCE)) {
      literal(info.slice(last, match.index));
      const resolved = resolveReference(match[0]);
      parts.push(resolved === null ? [match[0], match[0]] :
                                     [resolved, escape(resolved)]);
      last = match.index + match[0].length;
    }
    literal(info.slice(last));
    let text = "";
    let html = "";
    for (const [pieceText, pieceHtml] of parts) {
      if (/\s/.test(pieceText)) break;
      text += pieceText;
      html += pieceHtml;
    }
    return {text: text, html: html};
  }

  function codeBlock(code, infostring) {
    const language = fenceLanguage(infostring);
    const text = String(code).replace(/\n$/, "") + "\n";
    const body = highlighted(text, language.text) || escape(text);
    const named = language.html ?
        " class=\"language-" + language.html + "\"" : "";
    return "<pre><code" + named + ">" + body + "</code></pre>\n";
  }

  const renderer = {
    // Raw HTML, as a block or inline, is shown as the text it is.
    html(html) { return escape(html); },
    code: codeBlock,
    link: link,
    // A picture is a link to it: the page never loads what an answer names.
    // Its description comes escaped; without one, its address is shown.
    image(href, title, text) {
      return link(href, title, text ? escapeOnce(text) : escape(href || ""));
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
  // renderer above, under OPTIONS, and the block tokenizer below), for
  // lexing and rendering apart.
  let merged = null;
  function parseOptions() {
    if (!merged) {
      merged = Object.assign({}, markedApi().defaults, OPTIONS);
      const tokenizer = blockTokenizer(markedApi());
      if (tokenizer) merged.tokenizer = tokenizer;
    }
    return merged;
  }

  // The parser's block rules try each block at the start of the rest of the
  // text. On this engine a few of them (a rule, a quote, raw HTML, a table)
  // cost a scan of that whole rest each time although each can only match
  // at its start (the engine tries them at every position): with the two
  // below, most of a 10 KB answer's 15 ms render. A sticky copy started at
  // the beginning matches exactly what the rule matches, without the scan.
  const ANCHORED_RULES = ["hr", "blockquote", "html", "table"];
  function anchored(rule) {
    const sticky = new RegExp(rule.source, rule.flags.replace("y", "") + "y");
    return {
      source: rule.source,
      flags: rule.flags,
      exec(text) {
        sticky.lastIndex = 0;
        return sticky.exec(text);
      },
      test(text) {
        sticky.lastIndex = 0;
        return sticky.test(text);
      },
    };
  }
  const fastRules = new WeakMap();
  function withFastRules(rules) {
    if (!rules || !rules.block || !rules.inline) return rules;
    let fast = fastRules.get(rules.block);
    if (!fast) {
      const block = Object.assign({}, rules.block);
      for (const name of ANCHORED_RULES) {
        if (block[name] instanceof RegExp) block[name] = anchored(block[name]);
      }
      fast = block;
      fastRules.set(rules.block, fast);
    }
    return {block: fast, inline: rules.inline};
  }

  // Two block rules also read far past what they can match, and are given
  // less to read. A setext heading's underline is a line of "=" or "-"
  // before the first blank line: without one, its rule (slow over a long
  // paragraph) cannot match. A list cannot go on past a line at its first
  // column after a blank line that starts no item (its own checks on each
  // line read the whole rest), so it is given the text up to that line.
  const UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/;
  const LIST_BREAK =
      /\n[ \t]*\n(?![*+-](?:[ \t\n]|$)|\d{1,9}[.)](?:[ \t\n]|$))[^ \t\n]/;
  function blockTokenizer(api) {
    if (typeof api.Tokenizer !== "function") return null;
    const tokenizer = new api.Tokenizer();
    const lheading = tokenizer.lheading;
    const list = tokenizer.list;
    if (typeof lheading !== "function" || typeof list !== "function") {
      return null;
    }
    tokenizer.lheading = function (src) {
      const end = src.indexOf("\n\n");
      if (!UNDERLINE.test(end < 0 ? src : src.slice(0, end + 1))) return;
      return lheading.call(this, src);
    };
    tokenizer.list = function (src) {
      const stop = LIST_BREAK.exec(src);
      return list.call(this, stop ? src.slice(0, stop.index + stop[0].length - 1)
                                  : src);
    };
    return tokenizer;
  }

  // A code fence still open while the answer streams is code so far; the
  // parser takes it as one only once a line break ends its last line.
  function lineEnded(source) {
    const text = String(source);
    return text.endsWith("\n") ? text : text + "\n";
  }

  // The HTML text the parser makes of `source`, before the sanitizer.
  function toHtml(source) {
    const text = lineEnded(source);
    try {
      return markedApi().parser(lex(text), parseOptions());
    } catch (e) {
      if (!(e instanceof RangeError)) throw e;
      return plainHtml(text);
    }
  }

  // What an answer the parser cannot take shows: its text as it is.
  function plainHtml(text) {
    return "<p>" + escape(text) + "</p>\n";
  }

  // The parser's work grows with the square of how deeply blocks nest
  // (each level reads the rest of the text again) and of how many emphasis
  // marks and brackets a paragraph holds; a streamed answer that is all
  // nesting or all marks would hold the page for seconds every frame, or
  // exhaust its memory. Past these bounds the text is read more simply: a
  // line's indentation and list and quote markers beyond MAX_PREFIX
  // characters are dropped, so that its text joins the deepest block kept;
  // a paragraph with more than MAX_MARKS marks is shown as the text it is.
  const MAX_PREFIX = 64;
  const MAX_MARKS = 256;
  const DEEP_LINE = /^(?:[ \t>]|[*+-](?=[ \t])|\d{1,9}[.)](?=[ \t])){65,}/gm;
  const PREFIX_PART = /[ \t>]|[*+-](?=[ \t])|\d{1,9}[.)](?=[ \t])/y;
  // Lines inside a fenced code block keep their indentation: it is the
  // code's own.
  const FENCE = /^[ \t>]*(?:[*+-][ \t]+|\d{1,9}[.)][ \t]+)?(`{3,}|~{3,})/;
  function cut(prefix) {
    PREFIX_PART.lastIndex = 0;
    let end = 0;
    while (PREFIX_PART.test(prefix) && PREFIX_PART.lastIndex <= MAX_PREFIX) {
      end = PREFIX_PART.lastIndex;
    }
    return prefix.slice(0, end);
  }
  function shallow(text) {
    DEEP_LINE.lastIndex = 0;
    if (!DEEP_LINE.test(text)) return text;
    let fence = "";
    return text.split("\n").map((line) => {
      const opens = FENCE.exec(line);
      if (fence) {
        if (opens && opens[1][0] === fence[0] &&
            opens[1].length >= fence.length) {
          fence = "";
        }
        return line;
      }
      if (opens) {
        fence = opens[1];
        return line;
      }
      return line.replace(DEEP_LINE, cut);
    }).join("\n");
  }
  function tooManyMarks(text) {
    let marks = 0;
    for (let i = 0; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      // * _ [
      if ((c === 42 || c === 95 || c === 91) && ++marks > MAX_MARKS) {
        return true;
      }
    }
    return false;
  }

  // The parser's lexer, run as its lex() runs it, within the bounds above.
  function lex(source) {
    const api = markedApi();
    const text = shallow(source);
    const lexer = typeof api.Lexer === "function" ?
        new api.Lexer(parseOptions()) : null;
    if (!lexer || !Array.isArray(lexer.inlineQueue) ||
        typeof lexer.blockTokens !== "function" ||
        typeof lexer.inlineTokens !== "function") {
      return api.lexer(text, parseOptions());
    }
    lexer.tokenizer.rules = withFastRules(lexer.tokenizer.rules);
    lexer.blockTokens(text.replace(/\r\n|\r/g, "\n"), lexer.tokens);
    for (let next; (next = lexer.inlineQueue.shift());) {
      if (tooManyMarks(next.src)) {
        next.tokens.push({type: "text", raw: next.src, text: escape(next.src)});
      } else {
        lexer.inlineTokens(next.src, next.tokens);
      }
    }
    return lexer.tokens;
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

  // The classes this module's own output gives: the highlighter's on spans,
  // the inert link's, and a code block's language. Any other class (an
  // answer's text cannot make one, but the sanitizer does not count on it)
  // is dropped, so that nothing in an answer takes the page's own styles.
  const CLASSES = {
    SPAN: (name) => /^hljs(?:-[\w-]*)?$/.test(name) || name === "inert-link",
    CODE: (name) => /^language-\S+$/.test(name),
  };
  function keepOwnClasses(node, data) {
    const allowed = CLASSES[node.nodeName];
    const kept = allowed ?
        String(data.attrValue).split(/\s+/).filter((c) => c && allowed(c)) :
        [];
    data.attrValue = kept.join(" ");
    if (!kept.length) data.keepAttr = false;
  }

  // The other attributes the parser gives, each on its own element and
  // with the values it writes: a list's first number (a plain integer), a
  // table column's alignment, a task's checkbox. The sanitizer's address
  // rule would drop them all, since none is a link; anything else on these
  // elements goes.
  const VALUES = {
    OL: {start: /^\d{1,9}$/},
    TH: {align: /^(?:left|center|right)$/},
    TD: {align: /^(?:left|center|right)$/},
    INPUT: {type: /^checkbox$/, checked: /^$/, disabled: /^$/},
    // The address is the sanitizer's to check.
    A: {href: null, title: null},
  };
  function keepOwnAttributes(node, data) {
    const name = data.attrName;
    if (name === "class") return keepOwnClasses(node, data);
    const rules = VALUES[node.nodeName];
    if (!rules || !(name in rules)) {
      data.keepAttr = false;
    } else if (rules[name]) {
      if (rules[name].test(String(data.attrValue))) data.forceKeepAttr = true;
      else data.keepAttr = false;
    }
  }

  // A checkbox is only ever one the answer cannot tick.
  function inertInputs(node) {
    if (node.nodeName !== "INPUT") return;
    node.setAttribute("type", "checkbox");
    node.setAttribute("disabled", "");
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
      own.addHook("uponSanitizeAttribute", keepOwnAttributes);
      own.addHook("afterSanitizeAttributes", inertInputs);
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
  // Parsing costs grow with the text (on this engine about 0.3 ms a KB with
  // the block rules above, warm), so a streamed answer re-parses only its
  // last blocks each frame.
  const shown = new WeakMap();

  // The sanitized nodes of some of a text's top-level blocks, each code
  // block in its frame.
  function fragment(tokens) {
    return frameCode(sanitize(markedApi().parser(tokens, parseOptions())));
  }

  // A code block's language as its fence named it, or "".
  function languageOf(pre) {
    const code = pre.querySelector("code");
    const match = code && /(?:^|\s)language-(\S+)/.exec(code.className || "");
    return match ? match[1] : "";
  }

  // Each code block of `nodes` in a frame with a header: the language the
  // fence named (none when it named none) and a Copy button, whose status
  // line says what a copy did. Built with DOM calls, the language as text.
  function frameCode(nodes) {
    if (typeof nodes.querySelectorAll !== "function") return nodes;
    for (const pre of Array.from(nodes.querySelectorAll("pre"))) {
      const doc = pre.ownerDocument;
      const block = doc.createElement("div");
      block.className = "code-block";
      const header = doc.createElement("div");
      header.className = "code-header";
      const language = languageOf(pre);
      block.dataset.language = language;
      const label = doc.createElement("span");
      label.className = "code-language";
      label.textContent = language;
      label.hidden = !language;
      const status = doc.createElement("span");
      status.className = "code-status";
      status.setAttribute("role", "status");
      const button = doc.createElement("button");
      button.type = "button";
      button.className = "code-copy";
      button.setAttribute("aria-label", "Copy code");
      button.textContent = "Copy";
      header.append(label, status, button);
      pre.replaceWith(block);
      block.append(header, pre);
    }
    return nodes;
  }

  // Whether `before`, shown now, may stay in the place of `after`, just
  // rendered: the same content, or a code block of the same language, which
  // then takes the new code and keeps its header. A streamed block is thus
  // not replaced each frame: a text selected in it stays selected, and its
  // Copy button keeps the focus and what its status line says.
  function keeps(before, after) {
    if (typeof before.isEqualNode !== "function") return false;
    if (before.isEqualNode(after)) return true;
    const frame = (n) => n.nodeType === 1 && n.classList.contains("code-block");
    if (!frame(before) || !frame(after) ||
        before.dataset.language !== after.dataset.language) {
      return false;
    }
    const shown = before.querySelector("pre");
    const code = after.querySelector("pre");
    if (!shown || !code) return false;
    if (!shown.isEqualNode(code)) shown.replaceWith(code);
    return true;
  }

  // Puts `fresh` in `element` in the place of `old` (the nodes it shows
  // after those it keeps), keeping each old node that may stay where it is;
  // the nodes now shown there, in order. Nodes that stay are never moved:
  // moving one would take the focus from the control in it.
  function place(element, old, fresh) {
    const placed = [];
    for (let i = 0; i < fresh.length; ++i) {
      const before = old[i];
      if (before && keeps(before, fresh[i])) {
        placed.push(before);
      } else if (before) {
        element.replaceChild(fresh[i], before);
        placed.push(fresh[i]);
      } else {
        element.appendChild(fresh[i]);
        placed.push(fresh[i]);
      }
    }
    for (let i = fresh.length; i < old.length; ++i) old[i].remove();
    return placed;
  }

  // The clipboard: the page's own, and where the engine refuses it (it may
  // when the window is not the active one), the shell's.
  function writeClipboard(text) {
    const clipboard = root.navigator && root.navigator.clipboard;
    const page = clipboard && typeof clipboard.writeText === "function" ?
        Promise.resolve().then(() => clipboard.writeText(text)) :
        Promise.reject(new Error("the clipboard is not available"));
    // This file is a classic script (pages load it before their modules):
    // the pages' bridge comes in when it is needed.
    return page.catch((error) => import("./bridge.js").then((bridge) => {
      if (!bridge.shell) throw error;
      return bridge.invoke("plugin:clipboard-manager|write_text",
                           {text: text});
    }, () => {
      throw error;
    }));
  }

  const COPIED_MS = 2000;
  const NOT_COPIED_MS = 8000;
  function showCopy(block, text, failed) {
    const status = block.querySelector(".code-status");
    if (!status) return;
    clearTimeout(status.clearTimer);
    status.textContent = text;
    status.classList.toggle("failed", failed);
    status.clearTimer = setTimeout(() => {
      status.textContent = "";
      status.classList.remove("failed");
    }, failed ? NOT_COPIED_MS : COPIED_MS);
  }

  function messageOf(error) {
    const text = error && (error.message || (typeof error === "string" &&
                                             error));
    return text ? String(text) : "the clipboard refused it";
  }

  // Copy on a code block puts its code, as plain text, on the clipboard.
  // One listener per answer element catches the buttons of every render.
  function onCodeClick(event) {
    const button = event.target.closest && event.target.closest(".code-copy");
    if (!button || !event.currentTarget.contains(button)) return;
    const block = button.closest(".code-block");
    const code = block && block.querySelector("pre");
    if (!code) return;
    const text = code.textContent.replace(/\n$/, "");
    writeClipboard(text).then(
        () => showCopy(block, "Copied", false),
        (error) => showCopy(block, "Not copied: " + messageOf(error), true));
  }
  const wired = new WeakSet();
  function wire(element) {
    if (wired.has(element) || typeof element.addEventListener !== "function") {
      return;
    }
    wired.add(element);
    element.addEventListener("click", onCodeClick);
  }

  // Replaces the content of `element` with `source` rendered. The text is
  // lexed once: its settled blocks and the rest are rendered from the same
  // tokens, as parse() would render them together.
  function render(element, source) {
    wire(element);
    try {
      renderBlocks(element, String(source));
    } catch (e) {
      // Deeper than the engine's stack, whatever the bounds above let by.
      if (!(e instanceof RangeError)) throw e;
      shown.delete(element);
      element.replaceChildren(sanitize(plainHtml(String(source))));
    }
  }

  function renderBlocks(element, text) {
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
    // What is shown after the kept nodes stays until the new nodes are
    // known, and where one is the same it is not replaced.
    const old = Array.prototype.slice.call(element.childNodes, nodes);
    const fresh = [];
    let newlySettled = 0;
    if (stable.count > 0) {
      const kept = fragment(tokens.slice(0, stable.count));
      newlySettled = kept.childNodes.length;
      fresh.push(...Array.from(kept.childNodes));
    }
    fresh.push(...Array.from(fragment(tokens.slice(stable.count)).childNodes));
    const placed = place(element, old, fresh);
    if (newlySettled > 0) {
      nodes += newlySettled;
      lastNode = placed[newlySettled - 1];
    }
    const prefix = text.slice(0, from + Math.max(0, stable.length));
    shown.set(element, {prefix: prefix, nodes: nodes, lastNode: lastNode});
  }

  // The elements after which a reader's eye moves to a new line or cell:
  // their texts are kept apart in plainText().
  const BLOCKS = new Set(["P", "BR", "HR", "H1", "H2", "H3", "H4", "H5", "H6",
                          "LI", "PRE", "TR", "TD", "TH", "BLOCKQUOTE"]);

  // The words of the answer `source` as a reader reads them: its Markdown
  // parsed and sanitised as a shown answer is, but without what the page
  // adds around it (a code block's language label and Copy button), each
  // block's text apart from the next. What is saved or shared of an answer
  // is its own text, never the labels of the controls that show it.
  function plainText(source) {
    let nodes;
    try {
      nodes = sanitize(toHtml(source));
    } catch (e) {
      return String(source || "");
    }
    const parts = [];
    const walk = (node) => {
      if (node.nodeType === 3) {
        parts.push(node.nodeValue);
        return;
      }
      for (const child of Array.from(node.childNodes || [])) walk(child);
      if (node.nodeType === 1 && BLOCKS.has(node.nodeName)) parts.push("\n");
    };
    walk(nodes);
    return parts.join("").replace(/[ \t]*\n\s*/g, "\n").trim();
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
  // the link's element and never navigate the page; a link the sanitizer
  // left without an address does nothing.
  function guardLinks(container, open) {
    const handle = (event) => {
      const a = event.target.closest && event.target.closest("a");
      if (!a || !container.contains(a)) return;
      event.preventDefault();
      if (event.type !== "click") return;
      const href = safeHref(a.getAttribute("href"));
      if (href) open(href, a);
    };
    container.addEventListener("click", handle);
    container.addEventListener("auxclick", handle);
  }

  const api = {toHtml: toHtml, stableLength: stableLength, render: render,
               guardLinks: guardLinks, safeHref: safeHref, warmUp: warmUp,
               plainText: plainText};
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.answerMarkdown = api;
})(typeof window !== "undefined" ? window : globalThis);
