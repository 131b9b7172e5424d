// The chat page's Markdown parser (the system's marked, as markdown.js
// drives it) beside the system's markdown-it driven by the same module:
// how many of the published Markdown examples each renders right, and what
// a frame of a streamed answer costs each.
//
//   /usr/bin/node bench/chat_window/markdown_parsers_bench.mjs \
//       [conformance|speed|all] [--rounds=N] [--failures]
//
// Needs Debian's node-markdown-it and node-jsdom, and for the examples
// golang-github-yuin-goldmark-dev (CommonMark's, as JSON) and
// cmark-gfm (GitHub Flavored Markdown's); --failures lists the examples
// each run gets wrong, by section.
//
// Both parsers run inside a DOM (jsdom) with the page's own scripts:
// markdown.js, the sanitizer and the highlighter, loaded as chat.html loads
// them. markdown-it is handed to markdown.js behind the few calls it makes
// of its parser (defaults, use, lexer, parser), so that the page's link,
// picture, raw HTML and code rules, its bounds on deep nesting, its
// sanitizer settings and its re-rendering of only the unsettled blocks
// apply to both alike. markdown.js itself is not changed.
//
// Conformance: each example suite a system package ships, compared as the
// suites' own runner compares (html_normalize.py beside this file), for
// each parser alone (raw HTML allowed, the page's other options) and for
// the page's whole road (parser, the page's rules, the sanitizer).
//
// Speed: every text grows in 1 KB steps, and each step is rendered into the
// same element as the page renders a streaming answer (render(), which
// keeps the blocks it has settled), parsed whole (toHtml()), and given to
// the parser alone, without the page's bounds or sanitizer; a round runs both parsers in turns, the order flipping every other round.
// Figures are the per-round median and largest frame, median [min-max]
// over the rounds, and the ratio markdown-it / marked of each round (above
// 1: marked is faster).
import {createRequire} from "node:module";
import {execFileSync} from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {fileURLToPath} from "node:url";
import zlib from "node:zlib";

const require = createRequire(import.meta.url);
const {JSDOM} = require("jsdom");

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "..", "..");
// The one file ending in `ending` in `folder` (where the package keeps the
// example suite), or the folder itself when there is not exactly one.
function onlyFile(folder, ending) {
  let names = [];
  try {
    names = fs.readdirSync(folder).filter((name) => name.endsWith(ending));
  } catch (e) {
    return folder;
  }
  return names.length === 1 ? path.join(folder, names[0]) : folder;
}

const FILES = {
  markdown: path.join(ROOT, "shell", "content_package", "markdown.js"),
  marked: process.env.MARKED_JS ||
      "/usr/share/javascript/marked/marked.min.js",
  purify: process.env.PURIFY_JS ||
      "/usr/share/nodejs/dompurify/dist/purify.min.js",
  highlight: process.env.HIGHLIGHT_JS ||
      "/usr/share/javascript/highlight.js/highlight.min.js",
  markdownIt: process.env.MARKDOWN_IT || "/usr/share/nodejs/markdown-it",
  // CommonMark's examples as golang-github-yuin-goldmark-dev ships them,
  // GitHub Flavored Markdown's (with its extensions) as cmark-gfm does.
  commonmark: process.env.COMMONMARK_EXAMPLES ||
      onlyFile("/usr/share/gocode/src/github.com/yuin/goldmark/_test",
               ".json"),
  gfm: process.env.GFM_EXAMPLES ||
      onlyFile("/usr/share/doc/cmark-gfm", ".txt.gz"),
  answer: path.join(ROOT, "tests", "fixtures", "chat_window",
                    "markdown_answer.txt"),
};
const read = (file) => fs.readFileSync(file, "utf8");

// The system's markdown-it is its Node module only (the package's browser
// build is a stub that requires it), so its files are evaluated inside the
// page's window one by one, each with the module, exports and require of a
// CommonJS module: the parser then runs in the page's realm, as marked
// does, and its errors are the window's own.
function requireInWindow(window, entry) {
  const cache = new Map();
  const load = (file) => {
    if (cache.has(file)) return cache.get(file).exports;
    const module = {exports: {}};
    cache.set(file, module);
    if (file.endsWith(".json")) {
      module.exports = window.JSON.parse(read(file));
      return module.exports;
    }
    const local = createRequire(file);
    const wrapped = window.eval(
        "(function (module, exports, require) {" + read(file) + "\n})");
    wrapped(module, module.exports, (name) => {
      // The package rather than Node's own, deprecated, punycode.
      const resolved = name === "punycode" ?
          local.resolve("punycode/punycode.js") : local.resolve(name);
      return load(resolved);
    });
    return module.exports;
  };
  return load(require.resolve(entry));
}

// markdown-it behind the calls markdown.js makes of marked. The page's
// renderer rules (html, code, link, image) are called with what marked
// hands them; the text's top-level blocks, each with the source lines it
// spans, are the tokens, so that markdown.js keeps the settled ones as it
// does marked's. Evaluated inside the page's window, so that the errors it
// throws are the window's own.
function markdownItAsMarked(markdownit) {
  const md = markdownit("default", {html: true, linkify: true,
                                    typographer: false, breaks: false});
  // Every address reaches the page's link rule, which decides.
  md.validateLink = () => true;
  const escape = md.utils.escapeHtml;
  // markdown.js shows a paragraph of more than 256 emphasis marks and
  // brackets as the text it is, through marked's lexer; the same bound
  // here, so that both do the same work on such a paragraph. The bare
  // figures show each parser without it.
  const parseInline = md.inline.parse.bind(md.inline);
  md.inline.parse = (text, self, env, out) => {
    let marks = 0;
    for (let i = 0; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      if ((c === 42 || c === 95 || c === 91) && ++marks > 256) {
        const Token = self.core.State.prototype.Token;
        const token = new Token("text", "", 0);
        token.content = text;
        out.push(token);
        return;
      }
    }
    parseInline(text, self, env, out);
  };
  let own = {};
  const rules = md.renderer.rules;
  rules.html_block = rules.html_inline =
      (tokens, i) => own.html(tokens[i].content);
  // The info string with its escapes and references undone, as marked
  // hands it over.
  rules.fence = (tokens, i) => own.code(
      tokens[i].content, md.utils.unescapeAll(tokens[i].info || ""));
  rules.code_block = (tokens, i) => own.code(tokens[i].content, "");
  rules.image = (tokens, i, options, env, self) => {
    const t = tokens[i];
    const alt = self.renderInlineAsText(t.children, options, env);
    return own.image(t.attrGet("src"), t.attrGet("title") &&
                     escape(t.attrGet("title")), escape(alt));
  };
  // A link's content is rendered first, then the page's rule takes it.
  const renderInline = md.renderer.renderInline.bind(md.renderer);
  md.renderer.renderInline = function(tokens, options, env) {
    let out = "";
    for (let i = 0; i < tokens.length; ++i) {
      const t = tokens[i];
      if (t.type !== "link_open") {
        out += renderInline([t], options, env);
        continue;
      }
      let depth = 1;
      let j = i + 1;
      for (; j < tokens.length; ++j) {
        if (tokens[j].type === "link_open") ++depth;
        if (tokens[j].type === "link_close" && --depth === 0) break;
      }
      const text = this.renderInline(tokens.slice(i + 1, j), options, env);
      const title = t.attrGet("title");
      out += own.link(t.attrGet("href"), title && escape(title), text);
      i = j;
    }
    return out;
  };
  function lexer(source) {
    // The lines markdown-it numbers its blocks by.
    const text = String(source).replace(/\r\n?/g, "\n")
                               .replace(/\0/g, "\ufffd");
    const env = {};
    const all = md.parse(text, env);
    const lines = text.split(/(?<=\n)/);
    const blocks = [];
    let current = null;
    for (const t of all) {
      if (t.level === 0 && t.nesting >= 0) {
        current = {type: "block", tokens: [], line: t.map ? t.map[0] : 0};
        blocks.push(current);
      }
      current.tokens.push(t);
    }
    const out = [];
    if (blocks.length && blocks[0].line > 0) {
      out.push({type: "space", raw: lines.slice(0, blocks[0].line).join("")});
    }
    for (let b = 0; b < blocks.length; ++b) {
      const end = b + 1 < blocks.length ? blocks[b + 1].line : lines.length;
      blocks[b].raw = lines.slice(blocks[b].line, end).join("");
      out.push(blocks[b]);
    }
    if (!blocks.length) out.push({type: "space", raw: text});
    if (env.references && Object.keys(env.references).length) {
      out.links = env.references;
    }
    return out;
  }
  const parser = (tokens) => {
    const flat = [];
    for (const block of tokens) if (block.tokens) flat.push(...block.tokens);
    return md.renderer.render(flat, md.options, {});
  };
  return {
    defaults: {},
    use(extension) { own = Object.assign({}, own, extension.renderer); },
    lexer: lexer,
    parser: parser,
    parse: (source) => parser(lexer(source)),
  };
}

// A window of the chat page's scripts, with `parser` as its marked.
function pageWindow(parser) {
  const dom = new JSDOM("<!doctype html><html><body></body></html>",
                        {runScripts: "outside-only", pretendToBeVisual: true});
  const window = dom.window;
  if (parser === "marked") {
    window.eval(read(FILES.marked));
  } else {
    window.markdownit = requireInWindow(window, FILES.markdownIt);
    window.eval("window.marked = (" + markdownItAsMarked.toString() +
                ")(window.markdownit);");
  }
  window.eval(read(FILES.purify));
  window.eval(read(FILES.highlight));
  window.eval(read(FILES.markdown));
  if (!window.answerMarkdown) throw new Error("markdown.js did not load");
  return window;
}

// The parser alone: its own renderer, raw HTML as it is, the page's other
// options (marked: GFM, no heading ids, no mangled addresses; markdown-it:
// the default preset, bare addresses linked, as GFM does).
function bareParsers() {
  const markedWindow = new JSDOM("", {runScripts: "outside-only"}).window;
  markedWindow.eval(read(FILES.marked));
  const marked = markedWindow.marked;
  const itWindow = new JSDOM("", {runScripts: "outside-only"}).window;
  const markdownit = requireInWindow(itWindow, FILES.markdownIt);
  const it = markdownit("default", {html: true, linkify: true});
  const strict = markdownit("commonmark");
  const options = {gfm: true, breaks: false, headerIds: false, mangle: false};
  return {
    "marked": (s) => marked.parse(s, options),
    "markdown-it": (s) => it.render(s),
    "markdown-it (commonmark preset)": (s) => strict.render(s),
  };
}

// The HTML text of a node's children with every '"' of a text escaped, as
// the parsers write it; the DOM's own serializer leaves it bare, which the
// suite's comparison would count against the page.
const VOID = new Set(["br", "hr", "img", "input"]);
function serialize(node) {
  const text = (s, attr) => s.replace(/[&<>"\u00a0]/g, (c) => ({
    "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;",
    "\u00a0": "\u00a0"})[c]);
  let out = "";
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === 3) {
      out += text(child.data);
    } else if (child.nodeType === 1) {
      const name = child.localName;
      out += "<" + name;
      for (const a of Array.from(child.attributes)) {
        out += " " + a.name + "=\"" + text(a.value) + "\"";
      }
      out += ">";
      if (!VOID.has(name)) out += serialize(child) + "</" + name + ">";
    } else if (child.nodeType === 8) {
      out += "<!--" + child.data + "-->";
    }
  }
  return out;
}

// What the page shows of `source`, as HTML: render() into a fresh element,
// each code block taken out of the frame the page builds around it and its
// colours dropped (both the page's own, not the parser's).
function pageRender(window) {
  const md = window.answerMarkdown;
  return (source) => {
    const element = window.document.createElement("div");
    md.render(element, source);
    for (const block of Array.from(element.querySelectorAll(".code-block"))) {
      const pre = block.querySelector("pre");
      const code = pre && pre.querySelector("code");
      if (code) code.textContent = code.textContent;
      block.replaceWith(...(pre ? [pre] : []));
    }
    return serialize(element);
  };
}

function loadSuites() {
  const suites = [];
  if (fs.existsSync(FILES.commonmark)) {
    const examples = JSON.parse(read(FILES.commonmark)).map((e) => ({
      number: e.example, section: e.section, markdown: e.markdown,
      html: e.html}));
    suites.push({name: "CommonMark (" + examples.length + " examples, " +
                 path.basename(FILES.commonmark) + ")", examples});
  } else {
    console.log("no CommonMark examples at " + FILES.commonmark +
                " (apt-get install golang-github-yuin-goldmark-dev)");
  }
  if (fs.existsSync(FILES.gfm)) {
    const text = FILES.gfm.endsWith(".gz") ?
        zlib.gunzipSync(fs.readFileSync(FILES.gfm)).toString("utf8") :
        read(FILES.gfm);
    const fence = "`".repeat(32);
    const examples = [];
    let section = "";
    let number = 0;
    let skipped = 0;
    let current = null;
    let part = 0;
    const version = (text.match(/^version: '?([^'\n]+)'?$/m) || [])[1];
    for (const line of text.split("\n")) {
      if (!current) {
        if (line.startsWith(fence + " example")) {
          const extension = line.slice(fence.length + 8).trim();
          current = {number: ++number, section, extension, markdown: "",
                     html: ""};
          part = 0;
        } else if (/^#{1,6} /.test(line)) {
          section = line.replace(/^#+ /, "");
        }
        continue;
      }
      if (line === fence) {
        current.markdown = current.markdown.replace(/\u2192/g, "\t");
        current.html = current.html.replace(/\u2192/g, "\t");
        // The suite's runner leaves these out too: what they show needs an
        // extension it does not turn on.
        if (current.extension === "disabled") ++skipped;
        else examples.push(current);
        current = null;
      } else if (line === "." && part === 0) {
        part = 1;
      } else {
        current[part ? "html" : "markdown"] += line + "\n";
      }
    }
    suites.push({name: "GFM " + version + " (" + examples.length +
                 " examples, " + skipped + " disabled left out, " +
                 path.basename(FILES.gfm) + ")", examples});
  } else {
    console.log("no GFM examples at " + FILES.gfm +
                " (apt-get install cmark-gfm)");
  }
  return suites;
}

function normalizeAll(texts) {
  const out = execFileSync("python3", [path.join(HERE, "html_normalize.py")],
                           {input: JSON.stringify(texts),
                            maxBuffer: 256 << 20});
  return JSON.parse(out.toString("utf8"));
}

// Whether an example's expected HTML is one the page's rules leave as it
// is: only the elements and attributes the page keeps, links it follows,
// no raw HTML. On the others the page differs from the suite by design.
const PAGE_TAGS = new Set(["p", "br", "hr", "h1", "h2", "h3", "h4", "h5",
                           "h6", "ul", "ol", "li", "pre", "code", "strong",
                           "em", "del", "table", "thead", "tbody", "tr",
                           "th", "td", "blockquote", "a", "input"]);
function pageNeutral(example) {
  if (/HTML/i.test(example.section) || /<[!?]/.test(example.html)) {
    return false;
  }
  for (const [, name, attrs] of example.html.matchAll(
           /<\/?([a-zA-Z][a-zA-Z0-9-]*)([^>]*)>/g)) {
    if (!PAGE_TAGS.has(name.toLowerCase())) return false;
    for (const [, attr, value] of attrs.matchAll(
             /([a-zA-Z-]+)(?:="([^"]*)")?/g)) {
      if (attr === "href" && !/^(?:https?:|mailto:)/i.test(value || "")) {
        return false;
      }
      if (!["href", "title", "align", "start", "class", "type", "checked",
            "disabled"].includes(attr)) {
        return false;
      }
    }
  }
  return true;
}

function conformance(showFailures) {
  const suites = loadSuites();
  if (!suites.length) return;
  const runs = Object.entries(bareParsers()).map(([name, run]) =>
      ({name: name + ", alone", run}));
  for (const parser of ["marked", "markdown-it"]) {
    runs.push({name: parser + ", page road (rules + sanitizer)",
               run: pageRender(pageWindow(parser)), page: true});
  }
  console.log("\nConformance: examples rendered as the suite expects " +
              "(normalised HTML)\n");
  for (const suite of suites) {
    const expected = normalizeAll(suite.examples.map((e) => e.html));
    const neutral = suite.examples.map(pageNeutral);
    const neutralCount = neutral.filter(Boolean).length;
    console.log(suite.name + "; " + neutralCount +
                " of them the page's rules leave as they are");
    console.log("  " + "run".padEnd(48) + "pass".padStart(12) +
                "  page-neutral pass");
    for (const r of runs) {
      const actual = normalizeAll(suite.examples.map((e) => {
        try {
          return r.run(e.markdown);
        } catch (error) {
          return "<!-- threw " + error + " -->";
        }
      }));
      let pass = 0;
      let neutralPass = 0;
      const failed = [];
      for (let i = 0; i < actual.length; ++i) {
        if (actual[i] === expected[i]) {
          ++pass;
          if (neutral[i]) ++neutralPass;
        } else if (!r.page || neutral[i]) {
          failed.push(suite.examples[i]);
        }
      }
      const share = (n, of) => n + "/" + of + " (" +
          (100 * n / of).toFixed(1) + "%)";
      console.log("  " + r.name.padEnd(48) +
                  share(pass, actual.length).padStart(18) + "  " +
                  share(neutralPass, neutralCount));
      if (showFailures) {
        const bySection = new Map();
        for (const e of failed) {
          bySection.set(e.section, (bySection.get(e.section) || []).concat(
                                       e.number));
        }
        for (const [section, numbers] of bySection) {
          console.log("      " + section + ": " + numbers.join(" "));
        }
      }
    }
    console.log("");
  }
}

// The recording's text events, over again until they hold 20 KB, as the
// window benchmark streams them.
function answer20k() {
  const once = [];
  for (const line of read(FILES.answer).split("\n")) {
    if (!line.startsWith("data: {")) continue;
    try {
      const event = JSON.parse(line.slice(6));
      if (event.type === "text") once.push(event.msg);
    } catch (e) {
      // Not an event of the answer's text.
    }
  }
  let text = "";
  while (once.length && text.length < 20 * 1024) text += once.join("") + "\n\n";
  return text;
}

const INPUTS = [
  {name: "20 KB answer", text: answer20k()},
  {name: "50,000 _", text: "_".repeat(50000)},
  {name: "50,000 [", text: "[".repeat(50000)},
  // Each marker opens a list in the item before it; the same nesting on
  // lines of their own would need 25 MB of indentation.
  {name: "5,000 nested list items", text: "- ".repeat(5000) + "end"},
  {name: "5,000 > levels", text: ">".repeat(5000) + " deep"},
  {name: "50,000 backticks", text: "`".repeat(50000)},
];
const STEP = 1024;
// A frame slower than this ends that text's round for that parser: the
// rest would only take as long or longer.
const FRAME_LIMIT_MS = Number(process.env.FRAME_LIMIT_MS || 10000);

function prefixes(text) {
  const out = [];
  for (let end = STEP; end < text.length; end += STEP) {
    out.push(text.slice(0, end));
  }
  out.push(text);
  return out;
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// One round of one text on one parser: each prefix rendered into the same
// element (render), parsed whole (parse), and given to the parser alone,
// without the page's bounds (bare), each frame timed.
const KINDS = ["render", "parse", "bare"];
function timeRound(window, bare, steps) {
  const md = window.answerMarkdown;
  const now = () => window.performance.now();
  const element = window.document.createElement("div");
  window.document.body.appendChild(element);
  const figures = {};
  const runs = {render: (s) => md.render(element, s),
                parse: (s) => md.toHtml(s), bare: bare};
  for (const kind of KINDS) {
    const frames = [];
    let cut = false;
    let threw = false;
    for (const step of steps) {
      const start = now();
      try {
        runs[kind](step);
      } catch (error) {
        // The engine's stack ran out: the page shows the text plain then.
        threw = true;
      }
      frames.push(now() - start);
      if (frames[frames.length - 1] > FRAME_LIMIT_MS) {
        cut = steps.length > frames.length;
        break;
      }
    }
    figures[kind] = {median: median(frames), max: Math.max(...frames),
                     cut, threw};
  }
  element.remove();
  return figures;
}

function speed(rounds) {
  const names = ["marked", "markdown-it"];
  const windows = Object.fromEntries(names.map((n) => [n, pageWindow(n)]));
  const bare = bareParsers();
  // The engine compiles each parser's hot paths before any figure counts.
  for (const name of names) {
    for (const input of INPUTS) {
      timeRound(windows[name], bare[name],
                prefixes(input.text.slice(0, 4 * STEP)));
    }
  }
  console.log("\nSpeed: " + rounds + " rounds, 1 KB steps, ms per frame " +
              "(jsdom; median [min-max] over rounds)\n");
  const fmt = (v) => v >= 100 ? v.toFixed(0) : v.toFixed(v >= 10 ? 1 : 2);
  const cell = (values) => fmt(median(values)) + " [" +
      fmt(Math.min(...values)) + "-" + fmt(Math.max(...values)) + "]";
  console.log("  " + "text".padEnd(34) + "frame".padEnd(16) +
              names.map((n) => n.padStart(24)).join("") +
              "   ratio it/marked".padStart(24));
  for (const input of INPUTS) {
    const steps = prefixes(input.text);
    const results = Object.fromEntries(names.map((n) => [n, []]));
    for (let round = 0; round < rounds; ++round) {
      const order = round % 2 ? names.slice().reverse() : names;
      for (const name of order) {
        results[name].push(timeRound(windows[name], bare[name], steps));
      }
    }
    let first = true;
    for (const kind of KINDS) {
      for (const stat of ["median", "max"]) {
        const line = names.map((n) => {
          const values = results[n].map((r) => r[kind][stat]);
          const mark = (results[n].some((r) => r[kind].cut) ? "*" : "") +
              (results[n].some((r) => r[kind].threw) ? "!" : "");
          return (cell(values) + mark.padEnd(2)).padStart(24);
        });
        const ratios = results[names[0]].map(
            (r, i) => results[names[1]][i][kind][stat] / r[kind][stat]);
        const label = first ? input.name + " (" + steps.length + " frames)" :
                              "";
        first = false;
        console.log("  " + label.padEnd(34) + (kind + " " + stat).padEnd(16) +
                    line.join("") + cell(ratios).padStart(24));
      }
    }
  }
  console.log("\n  render: render() into one element per step, as the page " +
              "streams (settled blocks kept);\n  parse: toHtml() of the " +
              "whole step, the page's bounds on nesting and marks applied;" +
              "\n  bare: the parser alone on the whole step (its own " +
              "renderer, no bounds, no sanitizer).\n  * a frame took over " +
              FRAME_LIMIT_MS + " ms and that round stopped there; ! the " +
              "engine's stack ran out (the page then shows plain text).");
}

const args = process.argv.slice(2);
const mode = args.find((a) => !a.startsWith("--")) || "all";
const rounds = Number((args.find((a) => a.startsWith("--rounds=")) ||
                       "--rounds=5").split("=")[1]);
const packaged = (name) => {
  try {
    return execFileSync("dpkg-query", ["-W", "-f=${Version}", name])
        .toString();
  } catch (e) {
    return "?";
  }
};
console.log("marked: libjs-marked " + packaged("libjs-marked") +
            "; markdown-it " +
            JSON.parse(read(path.join(FILES.markdownIt, "package.json")))
                .version + ": node-markdown-it " +
            packaged("node-markdown-it") + "; dompurify " +
            packaged("node-dompurify") + "; jsdom " + packaged("node-jsdom") +
            "; node " + process.version);
if (mode === "conformance" || mode === "all") {
  conformance(args.includes("--failures"));
}
if (mode === "speed" || mode === "all") speed(rounds);
