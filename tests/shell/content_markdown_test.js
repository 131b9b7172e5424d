// The answer renderer of the content package (markdown.js) on the parser the
// package ships (vendor/marked.min.js, from the system's package): the
// blocks a person sees, and that text from the server never becomes markup
// or a followable link. The sanitizer's half runs in the real window
// (tests/chat_window).
"use strict";
const assert = require("node:assert");
const test = require("node:test");
const path = require("node:path");
globalThis.marked = require(process.env.MARKED_JS ||
                            "/usr/share/javascript/marked/marked.min.js");
const md = require(path.join(__dirname, "..", "..", "shell",
                             "content_package", "markdown.js"));

const tags = (html) => Array.from(html.matchAll(/<([a-z0-9]+)[\s>]/g),
                                  (m) => m[1]);
const blocks = (html) => tags(html).filter(
    (t) => !["li", "thead", "tbody", "tr", "th", "td", "code", "em",
             "strong", "a", "span"].includes(t));

test("blocks of an answer", () => {
  const cases = [
    ["## Title\n\nSome *words*.", ["h2", "p"]],
    ["- one\n- two\n\n1. first\n2. second", ["ul", "ol"]],
    ["```python\nx = 1\n```\nafter", ["pre", "p"]],
    ["| a | b |\n|---|---|\n| 1 | 2 |", ["table"]],
    ["> quoted\n> more", ["blockquote", "p"]],
    // A fence still open while the answer streams shows as code so far.
    ["```\nstill coming", ["pre"]],
  ];
  for (const [source, expected] of cases) {
    assert.deepStrictEqual(blocks(md.toHtml(source)), expected, source);
  }
});

test("inline spans keep their text", () => {
  const html = md.toHtml("a `x < y` **bold** _it_ [site](https://e.test)");
  assert.deepStrictEqual(tags(html), ["p", "code", "strong", "em", "a"]);
  assert.ok(html.includes("<code>x &lt; y</code>"), html);
  assert.ok(html.includes('<a href="https://e.test">site</a>'), html);
});

test("markup in the text stays text", () => {
  const hostile = [
    "<script>alert(1)</script>",
    "**<img src=x onerror=alert(1)>**",
    "| <b>h</b> |\n|---|\n| <iframe src=x> |",
    "<div style=\"color:red\" onclick=\"x()\">hi</div>",
    "text <a href=\"javascript:alert(1)\">raw link</a>",
  ];
  const allowed = new Set(["p", "strong", "table", "thead", "tbody", "tr",
                           "th", "td"]);
  for (const source of hostile) {
    const html = md.toHtml(source);
    for (const tag of tags(html)) assert.ok(allowed.has(tag), tag + ": " + html);
    assert.doesNotMatch(html, /<[^>]*\s(on\w+|style|src)=/i, html);
  }
  assert.ok(md.toHtml(hostile[0]).includes("&lt;script&gt;"));
});

test("only http, https and mailto links can be followed", () => {
  const cases = [
    ["https://e.test/a", "https://e.test/a"],
    ["http://e.test", "http://e.test"],
    ["mailto:a@e.test", "mailto:a@e.test"],
    ["HTTPS://E.TEST", "HTTPS://E.TEST"],
    ["javascript:alert(1)", ""],
    [" javascript:alert(1)", ""],
    ["jav&#x61;script:alert(1)", ""],
    ["java\tscript:alert(1)", ""],
    ["javascript&colon;alert(1)", ""],
    ["data:text/html,<b>x</b>", ""],
    ["vbscript:x", ""],
    ["file:///etc/passwd", ""],
    ["/relative", ""],
    ["", ""],
  ];
  for (const [href, expected] of cases) {
    assert.strictEqual(md.safeHref(href), expected, JSON.stringify(href));
  }
  const html = md.toHtml(
      "[a](javascript:alert(1)) [b](data:text/html,x) [c](https://e.test)");
  assert.strictEqual((html.match(/<a /g) || []).length, 1, html);
  assert.ok(html.includes('<span class="inert-link">a</span>'), html);
});

test("pictures become links and are never loaded", () => {
  const html = md.toHtml("![the plan](https://e.test/p.png) ![x](data:image/png;base64,AA)");
  assert.ok(!html.includes("<img"), html);
  assert.ok(html.includes('<a href="https://e.test/p.png">the plan</a>'), html);
  assert.ok(html.includes('<span class="inert-link">x</span>'), html);
});

// A streamed answer keeps the blocks it has settled and re-renders only the
// rest: whatever text follows, the whole renders as the settled start
// rendered alone and then the rest.
test("the settled start of a streamed answer renders the same later", () => {
  const fs = require("node:fs");
  const root = path.join(__dirname, "..", "..");
  const answers = [
    path.join(root, "tests", "fixtures", "chat_window", "markdown_answer.md"),
    path.join(root, "tests", "fixtures", "chat_window", "hostile_answer.md"),
    ...fs.readdirSync(path.join(root, "tools", "service_standin", "answers"))
        .filter((f) => f.endsWith(".md"))
        .map((f) => path.join(root, "tools", "service_standin", "answers", f)),
  ];
  // Blocks that a later line could still join.
  const tricky = [
    "1. one\n2. two\n\n3",
    "1. one\n2. two\n\n3. three\n\n   more of three\n\nafter",
    "intro\n| a | b |\n|---|---|\n| 1 | 2 |\n\nnext\n\nlast",
    "Title\n===\n\ntext\nmore text\n---\n\nend",
    "> quoted\nlazy line\n\n- a\n\n  b\n- c\n\n```\ncode\n\nstill\n```\n\ndone",
    "a\tb\n\n\tcode\n\nc\r\nd\r\n\r\ne\n\nf",
  ];
  const texts = answers.map((f) => fs.readFileSync(f, "utf8")).concat(tricky);
  let settledSome = false;
  for (const whole of texts) {
    for (let end = 1; end <= whole.length; end += end < 200 ? 1 : 5) {
      const text = whole.slice(0, end);
      const settled = md.stableLength(text);
      if (settled <= 0) continue;
      settledSome = true;
      const start = md.toHtml(text.slice(0, settled));
      assert.strictEqual(start + md.toHtml(text.slice(settled)),
                         md.toHtml(text), JSON.stringify(text));
      for (const later of [whole, whole.slice(0, Math.min(whole.length,
                                                         end + 40))]) {
        assert.ok(md.toHtml(later).startsWith(start),
                  JSON.stringify(text) + " then " + JSON.stringify(later));
      }
    }
  }
  assert.ok(settledSome);
});

test("a link definition unsettles the whole answer", () => {
  const text = "See [the guide][g].\n\nMore.\n\nAnd more.\n\n[g]: https://e.test";
  assert.strictEqual(md.stableLength(text), -1);
  assert.ok(md.toHtml(text).includes('<a href="https://e.test">the guide</a>'));
  assert.strictEqual(md.stableLength("one\n\ntwo"), 0);
  assert.ok(md.stableLength("# one\n\ntwo\n\nthree") > 0);
});

// The frame schedule with the page's side stood in for: an element that
// keeps the sanitizer's output per insertion, and frames run by the test.
// A long text that comes at once shows its start in the first frame, grows
// a bounded amount each later frame, and ends as the whole text rendered at
// once; a newer text that comes meanwhile takes the place of the older.
test("a long text shows from its start and grows frame by frame", () => {
  const fs = require("node:fs");
  const whole = fs.readFileSync(path.join(__dirname, "..", "fixtures",
                                          "chat_window", "markdown_answer.md"),
                                "utf8").repeat(4);
  const frames = [];
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  // A fragment of one node holding the HTML text it was made of.
  const purify = () => purify;
  purify.setConfig = () => {};
  purify.sanitize = (html) => {
    const node = {html: html, remove() {
      const list = this.parent.childNodes;
      list.splice(list.indexOf(this), 1);
    }};
    return {childNodes: [node], lastChild: node};
  };
  globalThis.DOMPurify = purify;
  const element = {
    childNodes: [],
    get lastChild() { return this.childNodes[this.childNodes.length - 1]; },
    replaceChildren() { this.childNodes = []; },
    appendChild(fragment) {
      for (const n of fragment.childNodes) {
        n.parent = this;
        this.childNodes.push(n);
      }
    },
    html() { return this.childNodes.map((n) => n.html).join(""); },
  };
  const runFrame = () => {
    const f = frames.shift();
    assert.ok(f, "a frame was asked for");
    f();
  };
  try {
    let calls = 0;
    md.renderSoon(element, whole, () => ++calls);
    runFrame();
    const first = element.html();
    assert.ok(first.length > 0 && first.length < md.toHtml(whole).length / 8,
              first);
    assert.ok(md.toHtml(whole).startsWith(first.slice(0, 20)), first);
    let shown = first.length;
    let count = 1;
    for (; frames.length && count < 200; ++count) {
      if (count === 3) {
        // A newer text mid-way: it is the one shown from then on.
        md.renderSoon(element, whole + "\n\nOne more line.", () => ++calls);
      }
      runFrame();
      assert.ok(element.html().length >= shown);
      shown = element.html().length;
    }
    assert.ok(count > 4 && count < 200, String(count));
    assert.strictEqual(calls, count);
    assert.strictEqual(element.html(),
                       md.toHtml(whole + "\n\nOne more line."));
  } finally {
    delete globalThis.requestAnimationFrame;
    delete globalThis.DOMPurify;
  }
});
