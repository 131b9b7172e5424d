// The benchmarks' plain-text peer of the pages' Markdown module: the same
// interface, called by the pages' reveal (answer-reveal.js) on the same
// schedule, but each text shown as it is, with no parser and no sanitizer.
// A page that loads this in place of markdown.js shows the same states as
// plain text, which is what the Markdown rendering is measured against. A
// streamed answer only grows, so a text that extends what its element shows
// has only the new part appended to the element's one text node, as a
// plain-text view would do it; any other text replaces the element's
// content.
(function (root) {
  "use strict";

  // Per element: the text node it shows and the text in it.
  const shown = new WeakMap();

  function render(element, source) {
    const text = String(source);
    const last = shown.get(element);
    if (last && element.firstChild === last.node &&
        element.lastChild === last.node && text.length >= last.text.length &&
        text.startsWith(last.text)) {
      if (text.length > last.text.length) {
        last.node.appendData(text.slice(last.text.length));
        last.text = text;
      }
      return;
    }
    const node = document.createTextNode(text);
    element.replaceChildren(node);
    shown.set(element, {node: node, text: text});
  }

  // Plain text holds no links.
  function guardLinks() {}

  root.answerMarkdown = {
    toHtml: (source) => String(source), render: render,
    guardLinks: guardLinks,
    safeHref: () => "", warmUp: () => {},
  };
})(window);
