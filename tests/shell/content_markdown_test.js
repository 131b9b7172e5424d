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
globalThis.hljs = require(process.env.HIGHLIGHT_JS ||
                          "/usr/share/javascript/highlight.js/highlight.min.js");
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
    // The address kept is the one followed: references undone once,
    // what a URL may not hold percent-encoded.
    ["https://e.test/?a=1&amp;b=2", "https://e.test/?a=1&b=2"],
    ["https://e.test/?a=&amp;#106;", "https://e.test/?a=&#106;"],
    [" https://e.test/a b\\c\n ", "https://e.test/a%20b%5Cc"],
    ["https://e.test/%41%", "https://e.test/%41%25"],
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

// The page's side stood in for: a sanitizer whose fragment is one node
// holding the HTML text it was made of, and an element that keeps those
// nodes as the renderer inserts, replaces and removes them.
function fakeSanitizer() {
  const purify = () => purify;
  purify.setConfig = () => {};
  purify.addHook = () => {};
  purify.sanitize = (html) => {
    const node = {html: html, remove() {
      const list = this.parent.childNodes;
      list.splice(list.indexOf(this), 1);
    }};
    return {childNodes: [node], lastChild: node};
  };
  return purify;
}
function fakeElement() {
  return {
    childNodes: [],
    get lastChild() { return this.childNodes[this.childNodes.length - 1]; },
    replaceChildren(...nodes) {
      this.childNodes = [];
      for (const n of nodes) this.appendChild(n);
    },
    replaceChild(node, old) {
      node.parent = this;
      this.childNodes[this.childNodes.indexOf(old)] = node;
    },
    addEventListener() {},
    // A fragment's nodes, or one node.
    appendChild(fragment) {
      for (const n of fragment.childNodes || [fragment]) {
        n.parent = this;
        this.childNodes.push(n);
      }
    },
    setAttribute(name, value) { this[name] = String(value); },
    removeAttribute(name) { delete this[name]; },
    html() { return this.childNodes.map((n) => n.html).join(""); },
  };
}

// The pages' reveal (answer-reveal.js, a module) with the page's side
// stood in for: frames and the clock run by the test, and the Markdown
// module `markdown` as window.answerMarkdown.
async function withReveal(markdown, run) {
  const frames = [];
  let clock = 0;
  const saved = Object.getOwnPropertyDescriptor(globalThis, "performance");
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  Object.defineProperty(globalThis, "performance", {
    configurable: true, value: {now: () => clock}});
  globalThis.window = {answerMarkdown: markdown};
  globalThis.DOMPurify = fakeSanitizer();
  // The package's modules carry no "type" of their own for Node; this one
  // imports nothing, so it loads from its text.
  const source = require("node:fs").readFileSync(path.join(
      __dirname, "..", "..", "shell", "content_package", "answer-reveal.js"),
      "utf8");
  const reveal = await import("data:text/javascript," +
                              encodeURIComponent(source));
  const page = {
    reveal: reveal,
    frames: frames,
    // Moves the clock on by `ms` and runs the frame asked for, if any.
    frame(ms) {
      clock += ms === undefined ? 16 : ms;
      const f = frames.shift();
      if (f) f(clock);
      return !!f;
    },
    advance(ms) { clock += ms; },
  };
  try {
    await run(page);
  } finally {
    delete globalThis.requestAnimationFrame;
    delete globalThis.window;
    delete globalThis.DOMPurify;
    Object.defineProperty(globalThis, "performance", saved);
  }
}

// A long text that comes at once (an answer read back) shows its start in
// the first frame, grows a bounded amount each later frame, and ends as the
// whole text rendered at once; a newer text that comes meanwhile takes the
// place of the older.
test("a long text shows from its start and grows frame by frame", async () => {
  const fs = require("node:fs");
  const whole = fs.readFileSync(path.join(__dirname, "..", "fixtures",
                                          "chat_window", "markdown_answer.md"),
                                "utf8").repeat(4);
  await withReveal(md, (page) => {
    const element = fakeElement();
    let calls = 0;
    const how = {streaming: () => false, done: () => ++calls};
    page.reveal.revealAnswer(element, whole, how);
    assert.ok(page.frame());
    const first = element.html();
    assert.ok(first.length > 0 && first.length < md.toHtml(whole).length / 8,
              first);
    assert.ok(md.toHtml(whole).startsWith(first.slice(0, 20)), first);
    let shown = first.length;
    let count = 1;
    for (; page.frames.length && count < 200; ++count) {
      if (count === 3) {
        // A newer text mid-way: it is the one shown from then on.
        page.reveal.revealAnswer(element, whole + "\n\nOne more line.", how);
      }
      page.frame();
      assert.ok(element.html().length >= shown);
      shown = element.html().length;
    }
    assert.ok(count > 4 && count < 200, String(count));
    assert.strictEqual(calls, count);
    assert.strictEqual(element.html(),
                       md.toHtml(whole + "\n\nOne more line."));
  });
});

// A streamed answer: what came 50 ms ago shows whatever the pace, a
// backlog past 100 ms of the pace shows at once, the end shows as soon as
// the stream has ended (or the page is told it did), and the answer is
// busy until then. An answer to a
// question just asked whose stream ended before its first text shows at
// once, as does an answer shown again after its element was emptied.
test("a streamed answer never lags far behind and ends at once", async () => {
  const renders = [];
  const markdown = {render: (target, text) => {
    renders.push(text);
    target.text = text;
  }};
  const line = (n) => ("word ".repeat(15) + n + "\n").repeat(1);
  const text = (lines) => Array.from({length: lines}, (_, i) => line(i)).join("");
  await withReveal(markdown, (page) => {
    let streaming = true;
    const element = fakeElement();
    const how = {streaming: () => streaming, busy: element};
    // 4 KB at once while streaming: the pace shows its start only.
    const start = text(50);
    page.reveal.revealAnswer(element, start, how);
    assert.strictEqual(element["aria-busy"], "true");
    page.frame(16);
    assert.ok(element.text.length < start.length, "paced");
    // 50 ms after it came, all of it is due.
    page.frame(40);
    assert.strictEqual(element.text, start);
    // A backlog of more than 6 KB shows in the next frame.
    const long = text(140);
    page.reveal.revealAnswer(element, long, how);
    page.frame(1);
    assert.strictEqual(element.text, long);
    assert.strictEqual(element["aria-busy"], "true");
    // The end, once the stream has ended: shown before any frame.
    const end = text(150);
    streaming = false;
    page.reveal.revealAnswer(element, end, how);
    assert.strictEqual(element.text, end);
    assert.strictEqual(element["aria-busy"], "false");
    // A stream still running when its last text came ends when the page
    // learns it ended, or else in the next frame.
    for (const told of [true, false]) {
      const other = fakeElement();
      streaming = true;
      const otherHow = {streaming: () => streaming, busy: other};
      page.reveal.revealAnswer(other, start, otherHow);
      page.frame(60);
      page.reveal.revealAnswer(other, end, otherHow);
      streaming = false;
      if (told) page.reveal.showEnded();
      else page.frame(1);
      assert.strictEqual(other.text, end, String(told));
      assert.strictEqual(other["aria-busy"], "false", String(told));
    }

    // Live, its stream over before its first text: all at once, no frame.
    const live = fakeElement();
    page.reveal.revealAnswer(live, end, {streaming: () => false, live: true});
    assert.strictEqual(live.text, end);
    // Read back, not live: paced over frames.
    const old = fakeElement();
    page.reveal.revealAnswer(old, end, {streaming: () => false});
    assert.strictEqual(old.text, undefined);
    page.frame();
    assert.ok(old.text.length < end.length);
    // Off screen: no longer rendered.
    page.reveal.revealAnswer(old, end, {streaming: () => false,
                                        onScreen: () => false});
    const before = renders.length;
    while (page.frame()) {}
    assert.strictEqual(renders.length, before);

    // Emptied and forgotten, the same text shows again.
    live.text = "";
    page.reveal.endReveal(live);
    page.reveal.revealAnswer(live, end, {streaming: () => false, live: true});
    assert.strictEqual(live.text, end);
  });
});

// The renderer's own reading of the block rules (faster on the page's
// engine) against the parser's: the same tokens, so the same HTML, for
// every state of answers that stream. And a streamed answer rendered chunk
// by chunk into one element (keeping its settled blocks) shows at each step
// what the whole text so far rendered afresh shows.
test("incremental renders match full renders and the parser's own", () => {
  const fs = require("node:fs");
  const root = path.join(__dirname, "..", "..");
  const options = () => Object.assign({}, marked.defaults, {
    gfm: true, breaks: false, headerIds: false, mangle: false});
  const reference = (text) => {
    const ended = text.endsWith("\n") ? text : text + "\n";
    const o = options();
    return marked.parser(marked.lexer(ended, o), o);
  };
  // Each stream's chunks, as the answer's text grows.
  const streams = [
    {name: "code fence opened in one chunk and closed later",
     chunks: ["Intro\n\n``", "`python\ndef f():\n", "    return 1\n\n",
              "# not a heading\n``", "`\n\nafter the code\n"]},
    {name: "list continued across chunks",
     chunks: ["- one\n- tw", "o\n\n  still two\n", "- three\n\n",
              "1. first\n2", ". second\n\nend\n"]},
    {name: "table",
     chunks: ["| a | b |\n|--", "-|---|\n| 1 | 2", " |\n| 3 | 4 |\n",
              "\nafter\n"]},
    {name: "link split across chunks",
     chunks: ["See [the gu", "ide](https://e.te", "st/a?b=1&c=2) and ",
              "<https://auto.test>.\n\nNext [x][r].\n\n",
              "[r]: https://e.test/r\n"]},
    {name: "heading",
     chunks: ["# Ti", "tle\n\nText\nmore text\n-", "--\n\nSetext\n==",
              "=\n\n## Two\n"]},
    {name: "html in the text",
     chunks: ["<div onclick=\"x()\">", "hi</div>\n\n<scr",
              "ipt>alert(1)</script>\n\ntext <b>bold</b>\n\n<!-- c",
              "omment -->\n"]},
    {name: "quote and lists that end at the first column",
     chunks: ["> quoted\nlazy\n\n- a\n-  b\n", "\n c at one space\n\n",
              "* star\n\n*not a list*\n\n1) one\n\n2) two\n\n-", "\n"]},
  ];
  const answers = [
    path.join(root, "tests", "fixtures", "chat_window", "markdown_answer.md"),
    path.join(root, "tests", "fixtures", "chat_window", "hostile_answer.md"),
    ...fs.readdirSync(path.join(root, "tools", "service_standin", "answers"))
        .filter((f) => f.endsWith(".md"))
        .map((f) => path.join(root, "tools", "service_standin", "answers", f)),
  ].map((f) => fs.readFileSync(f, "utf8"));
  // Texts the renderer's list and heading rules read less of.
  const tricky = [
    "para\n- item\n-  item\n\n next para\n- x\n\nend",
    "- a\n\n-\n\nb",
    "- a\n\n- b\n\n-",
    "1. a\n\n2. b\n\n3.",
    // An item's own text ends without a line break.
    "- a\n\n  - b\n\n  -",
    "1. a\n\n   1. b\n\n   2.",
    "- a\n\n  b\n\nc\n\n- d\n\n\n\ne",
    "- a\n  ```\n  code\n\nnot code\n  ```",
    "- a\n\t- b\n\n\tc\n\nd",
    "Title\nmore\n===\n\nx\n---\n\n- ---\n\n---\n-",
    "a\n - b\n\n  ---\n\n===",
  ];
  for (const text of answers.concat(tricky,
                                    streams.map((s) => s.chunks.join("")))) {
    for (let end = 1; end <= text.length; end += end < 300 ? 1 : 7) {
      const part = text.slice(0, end);
      assert.strictEqual(md.toHtml(part), reference(part), JSON.stringify(part));
    }
  }
  globalThis.DOMPurify = fakeSanitizer();
  try {
    for (const stream of streams) {
      const element = fakeElement();
      let text = "";
      for (const chunk of stream.chunks) {
        text += chunk;
        md.render(element, text);
        const fresh = fakeElement();
        md.render(fresh, text);
        assert.strictEqual(element.html(), fresh.html(),
                           stream.name + ": " + JSON.stringify(text));
        assert.strictEqual(fresh.html(), reference(text), stream.name);
      }
    }
  } finally {
    delete globalThis.DOMPurify;
  }
});

// What an answer's Markdown becomes, by kind: each row's source, the tags
// its HTML holds in order, and texts that must (or must not) be in it.
test("conformance of an answer's Markdown", () => {
  const cases = [
    {name: "headings", source: "# One\n## Two\n### Three\n\nSub\n---",
     tags: ["h1", "h2", "h3", "h2"]},
    {name: "emphasis", source: "*a* _b_ **c** __d__ ***e*** ~~f~~",
     tags: ["p", "em", "em", "strong", "strong", "em", "strong", "del"]},
    {name: "emphasis marks inside words stay",
     source: "snake_case_name and 2*3*4", tags: ["p", "em"],
     has: ["snake_case_name", "2<em>3</em>4"]},
    {name: "deep indentation in code is the code's own",
     source: "```\n" + " ".repeat(80) + "- deep\n```\n\n~~~\n" +
             "> ".repeat(40) + "q\n~~~",
     tags: ["pre", "code", "pre", "code"],
     has: [" ".repeat(80) + "- deep", "&gt; ".repeat(40) + "q"]},
    {name: "nested lists",
     source: "- a\n  - b\n    1. c\n    2. d\n- e",
     tags: ["ul", "li", "ul", "li", "ol", "li", "li", "li"]},
    {name: "table with alignment",
     source: "| l | c | r |\n|:--|:-:|--:|\n| 1 | 2 | 3 |",
     tags: ["table", "thead", "tr", "th", "th", "th", "tbody", "tr", "td",
            "td", "td"],
     has: ['<th align="center">c</th>', '<td align="right">3</td>']},
    {name: "links of the three kinds",
     source: "[w](https://e.test) [h](http://e.test) [m](mailto:a@e.test) " +
             "<https://auto.test> www.bare.test",
     tags: ["p", "a", "a", "a", "a", "a"],
     has: ['href="https://e.test"', 'href="mailto:a@e.test"',
           'href="https://auto.test"', 'href="http://www.bare.test"']},
    {name: "script and data links keep only their text",
     source: "[j](javascript:alert(1)) [J](JaVaScRiPt:x) [d](data:text/html,x) " +
             "[r][ref]\n\n[ref]: javascript:alert(2)",
     tags: ["p", "span", "span", "span", "span"], lacks: ["href"]},
    {name: "pictures are never loaded",
     source: "![p](https://e.test/p.png) ![q][pic]\n\n[pic]: https://e.test/q.png",
     tags: ["p", "a", "a"], lacks: ["<img", "src="]},
    {name: "raw HTML shows as text",
     source: "<script>alert(1)</script>\n\n<style>body{display:none}</style>\n\n" +
             "<svg onload=alert(1)></svg> <b onclick=\"x()\">b</b>\n\n" +
             "<p style=\"position:fixed\">p</p>\n\n<!-- note -->",
     tags: ["p"],
     has: ["&lt;script&gt;", "&lt;style&gt;", "&lt;!-- note --&gt;"]},
    {name: "fence with a language",
     source: "```python\ndef f(x):\n    return x  # twice\n```",
     has: ['<code class="language-python">',
           '<span class="hljs-keyword">def</span>',
           '<span class="hljs-comment"># twice</span>']},
    {name: "fence without a language is plain",
     source: "```\ndef f(x): return x\n```", tags: ["pre", "code"],
     has: ["<code>def f(x): return x\n</code>"]},
    {name: "a language the highlighter does not know is plain",
     source: "```nosuchlanguage\nif (a < b) {}\n```", tags: ["pre", "code"],
     has: ['<code class="language-nosuchlanguage">if (a &lt; b) {}']},
    // The info string's references are resolved once, then its first
    // word is the language (CommonMark's example 34 and its kin). Without
    // a document, a name other than the five an address holds is left to
    // the page's HTML parser as written; the window test sees it resolved.
    {name: "references in a fence's info string are resolved once",
     source: "``` f&#246;&#xF6; more\nfoo\n```\n\n``` f&ouml;&ouml;\nx\n```" +
             "\n\n``` &amp;ouml;\nx\n```\n\n``` &lt;i&gt;&quot;\nx\n```",
     has: ['<code class="language-föö">foo', '<code class="language-f&ouml;',
           '<code class="language-&amp;ouml;">',
           '<code class="language-&lt;i&gt;&quot;">'],
     lacks: ["&amp;ouml;&amp;ouml;", "more"]},
    {name: "a resolved space ends the language",
     source: "``` a&#32;b\nx\n```", has: ['<code class="language-a">x']},
    {name: "a language named through references is coloured",
     source: "``` c&#43;&#43;\nint main() {}\n```",
     has: ['<code class="language-c++">',
           '<span class="hljs-keyword">int</span>']},
    {name: "markup inside code is coloured, never run",
     source: "```html\n<script>alert('x')</script>\n<img src=x onerror=y>\n```",
     has: ["&lt;", '<span class="hljs-name">script</span>']},
    {name: "a fence open while streaming keeps what came before",
     source: "# Steps\n\n- one\n- two\n\n```js\nconst a = 1;\nconst b",
     tags: ["h1", "ul", "li", "li", "pre", "code", "span", "span", "span"],
     has: [" b\n</code></pre>"]},
    {name: "a tilde fence open while streaming",
     source: "Text\n\n~~~\nstill", tags: ["p", "pre", "code"],
     has: ["<code>still\n</code>"]},
    // What the sanitizer then keeps of these rows is the window test's
    // (tests/chat_window/markdown_fidelity_test.cc).
    {name: "an ordered list keeps its first number",
     source: "1. a\n\n```\nx\n```\n\n2. b\n\n---\n\n3. c\n4. d\n\n---\n\n0. z",
     tags: ["ol", "li", "pre", "code", "ol", "li", "hr", "ol", "li", "li",
            "hr", "ol", "li"],
     has: ['<ol start="2">', '<ol start="3">', '<ol start="0">']},
    {name: "task items keep their checkboxes",
     source: "- [ ] todo\n- [x] done",
     tags: ["ul", "li", "input", "li", "input"],
     has: ['<input disabled="" type="checkbox"> todo',
           '<input checked="" disabled="" type="checkbox"> done']},
    {name: "an ampersand in an autolink or a bare URL is escaped once",
     source: "<https://e.test/?q=1&lang=en> https://e.test/?a=1&b=2 " +
             "www.e.test/?x&y [l](https://e.test/?c=1&amp;d=2)",
     tags: ["p", "a", "a", "a", "a"],
     has: ['<a href="https://e.test/?q=1&amp;lang=en">' +
           "https://e.test/?q=1&amp;lang=en</a>",
           'href="https://e.test/?a=1&amp;b=2"',
           'href="http://www.e.test/?x&amp;y"',
           'href="https://e.test/?c=1&amp;d=2"'],
     lacks: ["&amp;amp;"]},
    {name: "addresses are percent-encoded",
     source: "<https://e.test/\\[\\> [b](https://e.test/a\\\\b`c) " +
             "[s](<https://e.test/a b>) [u](https://e.test/\u00e4?p=%41%zz)",
     tags: ["p", "a", "a", "a", "a"],
     has: ['href="https://e.test/%5C%5B%5C"', 'href="https://e.test/a%5Cb%60c"',
           'href="https://e.test/a%20b"',
           'href="https://e.test/%C3%A4?p=%41%25zz"']},
    {name: "titles and picture descriptions are escaped once",
     source: '[t](https://e.test "Tom & Jerry") ' +
             "![Tom & Jerry](https://e.test/p.png) ![a &amp; b](javascript:x) " +
             "![<b>](https://e.test/q.png)",
     tags: ["p", "a", "a", "span", "a"],
     has: ['title="Tom &amp; Jerry">t</a>',
           '<a href="https://e.test/p.png">Tom &amp; Jerry</a>',
           '<span class="inert-link">a &amp; b</span>',
           '<a href="https://e.test/q.png">&lt;b&gt;</a>'],
     lacks: ["&amp;amp;", "<img", "<b>"]},
  ];
  for (const c of cases) {
    const html = md.toHtml(c.source);
    if (c.tags) assert.deepStrictEqual(tags(html), c.tags, c.name + ": " + html);
    for (const text of c.has || []) {
      assert.ok(html.includes(text), c.name + ": " + text + " in " + html);
    }
    for (const text of c.lacks || []) {
      assert.ok(!html.includes(text), c.name + ": " + text + " in " + html);
    }
    // Whatever the row, no tag carries a handler, a style or a source, and
    // the highlighter's spans carry only its own classes.
    assert.doesNotMatch(html, /<[^>]*\s(on\w+|style|src)=/i, c.name);
    for (const [, classes] of html.matchAll(/<span class="([^"]*)"/g)) {
      assert.match(classes, /^(hljs-[\w-]+|inert-link)$/, c.name);
    }
  }
});

// Code the highlighter would take too long over is shown plain, and a code
// block renders the same when the fence closes later.
test("long code is not coloured and an open fence settles the same", () => {
  const long = "```python\n" + "x = 1  # one\n".repeat(1700) + "```";
  assert.ok(long.length > 20000);
  const html = md.toHtml(long);
  assert.ok(!html.includes("<span"), html.slice(0, 200));
  assert.ok(html.startsWith('<pre><code class="language-python">x = 1  # one'));
  const short = "```python\n" + "x = 1  # one\n".repeat(10) + "```";
  assert.ok(md.toHtml(short).includes('<span class="hljs-number">1</span>'));
  // While it streams the block is what the closed one will be.
  const open = "```python\nx = 1\n";
  assert.strictEqual(md.toHtml(open), md.toHtml(open + "```"));
});

// Answers made of nothing but nesting or marks, as a streamed answer gone
// wrong may be: each renders (the run ends, within the test's timeout) to
// something that still holds its text, in bounded nesting.
test("pathological answers render", () => {
  const depth = (html) => {
    let open = 0;
    let most = 0;
    for (const [, end] of html.matchAll(/<(\/?)(?:ul|ol|blockquote)[\s>]/g)) {
      open += end ? -1 : 1;
      most = Math.max(most, open);
    }
    return most;
  };
  const cases = [
    {name: "5,000 list items, each nested deeper",
     source: Array.from({length: 5000},
                        (_, i) => "  ".repeat(i) + "- item " + i).join("\n"),
     has: ["item 0", "item 4999"]},
    {name: "5,000 list markers on a line", source: "- ".repeat(5000) + "end",
     has: ["end"]},
    {name: "5,000 quote levels", source: ">".repeat(5000) + " deep",
     has: ["deep"]},
    // A fence of 50,000: an empty code block so far.
    {name: "50,000 backticks", source: "`".repeat(50000),
     has: ["<pre><code>"]},
    {name: "50,000 backticks in a line", source: "x " + "`".repeat(50000),
     has: ["x ```"]},
    {name: "an unclosed code span per word", source: "a `".repeat(20000),
     has: ["<code>a </code>a <code>a </code>"]},
    {name: "20,000 emphasis marks", source: "*a ".repeat(20000),
     has: ["*a *a"]},
    {name: "20,000 open links", source: "[a](".repeat(20000),
     has: ["[a]([a]("]},
  ];
  for (const c of cases) {
    const html = md.toHtml(c.source);
    for (const text of c.has) {
      assert.ok(html.includes(text), c.name + ": " + text);
    }
    assert.ok(depth(html) <= 64, c.name + ": nested " + depth(html));
    assert.ok(md.stableLength(c.source) >= 0, c.name);
  }
});
