// Renders an answer's Markdown into the page. The text comes from the
// server, so no part of it is ever parsed as HTML: the renderer builds
// elements itself and puts every piece of text in with textContent. Links
// keep only their text; pictures are not loaded.
(function (root) {
  "use strict";

  // Inline spans: `code`, **strong**, *em* / _em_, [text](address).
  function inline(text) {
    const out = [];
    const pattern = /(`+)([^`]+?)\1|\*\*(.+?)\*\*|\*([^*\s][^*]*?)\*|_([^_\s][^_]*?)_|!?\[([^\]]*)\]\([^)]*\)/g;
    let at = 0;
    let m;
    while ((m = pattern.exec(text)) !== null) {
      if (m.index > at) out.push({text: text.slice(at, m.index)});
      if (m[2] !== undefined) out.push({tag: "code", children: [{text: m[2]}]});
      else if (m[3] !== undefined) out.push({tag: "strong", children: inline(m[3])});
      else if (m[4] !== undefined) out.push({tag: "em", children: inline(m[4])});
      else if (m[5] !== undefined) out.push({tag: "em", children: inline(m[5])});
      else out.push({text: m[6]});
      at = pattern.lastIndex;
    }
    if (at < text.length) out.push({text: text.slice(at)});
    return out;
  }

  function cells(line) {
    let s = line.trim();
    if (s.startsWith("|")) s = s.slice(1);
    if (s.endsWith("|")) s = s.slice(0, -1);
    return s.split("|").map((c) => c.trim());
  }

  const isRule = (l) => /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/.test(l);
  const listItem = /^\s*([-*+]|\d+[.)])\s+(.*)$/;

  // The blocks of `source` as a tree of {tag, children} and {text} nodes.
  function parse(source) {
    const lines = String(source).replace(/\r\n?/g, "\n").split("\n");
    const blocks = [];
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (!line.trim()) { ++i; continue; }
      const fence = line.match(/^\s*(```|~~~)/);
      if (fence) {
        const body = [];
        ++i;
        while (i < lines.length && !lines[i].trim().startsWith(fence[1])) {
          body.push(lines[i++]);
        }
        ++i;  // the closing fence, or the end of a text still streaming
        blocks.push({tag: "pre", children: [{tag: "code",
                     children: [{text: body.join("\n")}]}]});
        continue;
      }
      const heading = line.match(/^(#{1,6})\s+(.*?)\s*#*\s*$/);
      if (heading) {
        blocks.push({tag: "h" + Math.min(heading[1].length + 1, 6),
                     children: inline(heading[2])});
        ++i;
        continue;
      }
      if (line.includes("|") && i + 1 < lines.length && isRule(lines[i + 1])) {
        const head = cells(line);
        i += 2;
        const rows = [];
        while (i < lines.length && lines[i].includes("|") && lines[i].trim()) {
          rows.push(cells(lines[i++]));
        }
        blocks.push({tag: "table", children: [
          {tag: "thead", children: [{tag: "tr", children: head.map(
              (c) => ({tag: "th", children: inline(c)}))}]},
          {tag: "tbody", children: rows.map((r) => ({tag: "tr",
              children: head.map((_, k) => ({tag: "td",
                                              children: inline(r[k] || "")}))}))},
        ]});
        continue;
      }
      if (/^\s*>/.test(line)) {
        const quoted = [];
        while (i < lines.length && /^\s*>/.test(lines[i])) {
          quoted.push(lines[i++].replace(/^\s*>\s?/, ""));
        }
        blocks.push({tag: "blockquote", children: parse(quoted.join("\n"))});
        continue;
      }
      const item = line.match(listItem);
      if (item) {
        const ordered = /\d/.test(item[1]);
        const items = [];
        while (i < lines.length) {
          const m = lines[i].match(listItem);
          if (m && /\d/.test(m[1]) === ordered) {
            items.push([m[2]]);
          } else if (items.length && /^\s+\S/.test(lines[i])) {
            items[items.length - 1].push(lines[i].trim());
          } else {
            break;
          }
          ++i;
        }
        blocks.push({tag: ordered ? "ol" : "ul", children: items.map(
            (parts) => ({tag: "li", children: inline(parts.join(" "))}))});
        continue;
      }
      const para = [];
      while (i < lines.length && lines[i].trim() &&
             !/^\s*(```|~~~|#{1,6}\s|>)/.test(lines[i]) &&
             !listItem.test(lines[i]) &&
             !(lines[i].includes("|") && i + 1 < lines.length &&
               isRule(lines[i + 1]))) {
        para.push(lines[i++].trim());
      }
      blocks.push({tag: "p", children: inline(para.join(" "))});
    }
    return blocks;
  }

  function build(document, nodes, parent) {
    for (const node of nodes) {
      if (node.tag === undefined) {
        parent.appendChild(document.createTextNode(node.text));
      } else {
        const element = document.createElement(node.tag);
        build(document, node.children, element);
        parent.appendChild(element);
      }
    }
  }

  // Replaces the content of `element` with `source` rendered.
  function render(element, source) {
    const fragment = element.ownerDocument.createDocumentFragment();
    build(element.ownerDocument, parse(source), fragment);
    element.replaceChildren(fragment);
  }

  const api = {parse: parse, render: render};
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.answerMarkdown = api;
})(typeof window !== "undefined" ? window : this);
