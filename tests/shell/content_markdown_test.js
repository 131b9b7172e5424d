// The answer renderer of the content package (markdown.js): the blocks a
// person sees, and that text from the server never becomes markup.
"use strict";
const assert = require("node:assert");
const test = require("node:test");
const path = require("node:path");
const md = require(path.join(__dirname, "..", "..", "shell",
                             "content_package", "markdown.js"));

const tags = (nodes) => nodes.map((n) => n.tag);
const text = (nodes) => nodes.map((n) => n.tag === undefined ?
    n.text : text(n.children)).join("");

test("blocks of an answer", () => {
  const cases = [
    ["## Title\n\nSome *words*.", ["h3", "p"]],
    ["- one\n- two\n\n1. first\n2. second", ["ul", "ol"]],
    ["```python\nx = 1\n```\nafter", ["pre", "p"]],
    ["| a | b |\n|---|---|\n| 1 | 2 |", ["table"]],
    ["> quoted\n> more", ["blockquote"]],
    // A fence still open while the answer streams shows as code so far.
    ["```\nstill coming", ["pre"]],
  ];
  for (const [source, expected] of cases) {
    assert.deepStrictEqual(tags(md.parse(source)), expected, source);
  }
});

test("inline spans keep their text", () => {
  const [p] = md.parse("a `x < y` **bold** _it_ [site](https://e.test)");
  assert.deepStrictEqual(tags(p.children),
                         [undefined, "code", undefined, "strong", undefined,
                          "em", undefined, undefined]);
  assert.strictEqual(text([p]), "a x < y bold it site");
});

test("markup in the text stays text", () => {
  const hostile = [
    "<script>alert(1)</script>",
    "**<img src=x onerror=alert(1)>**",
    "| <b>h</b> |\n|---|\n| <iframe> |",
    "[click](javascript:alert(1))",
    "![pic](https://e.test/track.png)",
  ];
  const allowed = new Set(["h2", "h3", "h4", "h5", "h6", "p", "ul", "ol",
                           "li", "pre", "code", "strong", "em", "table",
                           "thead", "tbody", "tr", "th", "td",
                           "blockquote", undefined]);
  const walk = (nodes) => {
    for (const n of nodes) {
      assert.ok(allowed.has(n.tag), String(n.tag));
      assert.deepStrictEqual(Object.keys(n).sort(),
                             n.tag === undefined ? ["text"] :
                                                   ["children", "tag"]);
      if (n.children) walk(n.children);
    }
  };
  for (const source of hostile) walk(md.parse(source));
  assert.ok(text(md.parse(hostile[0])).includes("<script>"));
});
