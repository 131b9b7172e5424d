// The benchmarks' plain-text peer of the pages' Markdown module: the same
// interface and the same once-per-frame schedule while an answer streams,
// but each text shown as it is (textContent), with no parser and no
// sanitizer. A page that loads this in place of markdown.js shows the same
// states as plain text, which is what the Markdown rendering is measured
// against.
(function (root) {
  "use strict";

  function render(element, source) {
    element.textContent = String(source);
  }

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

  // Plain text holds no links.
  function guardLinks() {}

  root.answerMarkdown = {
    toHtml: (source) => String(source), render: render,
    renderSoon: renderSoon, guardLinks: guardLinks,
    safeHref: () => "", warmUp: () => {},
  };
})(window);
