// How an answer's text shows as it grows, for every page that streams
// answers (the chat transcript, the photo answer, the note beside a
// selection). The text is rendered by the page's Markdown module
// (window.answerMarkdown.render), at most once a frame while it grows.
//
// An answer's text shows about REVEAL_CHARS more each frame (FIRST_CHARS
// for its start), to the end of a block or a line: a long text that comes
// at once (an answer read back) starts to show within a frame instead of
// holding the page for a parse of the whole. That pace must not hold back a
// fast stream, though: while the answer streams, whatever came
// REVEAL_LAG_MS ago is shown whatever the pace, so is all of it when it is
// more than the pace would show in 100 ms, and once the stream has ended
// the rest is shown at once, before the next frame rather than in it (a
// render in the frame's callbacks would hold that frame's paint).
//
// revealAnswer(target, source, how) shows `source` in the element `target`;
// `how` says
//   streaming()  whether the answer's stream runs now;
//   live         the answer to a question asked on this page: streamed even
//                when its stream ended before its first text came;
//   onScreen()   whether `target` is still shown (default: always);
//   busy         the element whose aria-busy is "true" while the answer
//                streams, so that a live region hears it once, when it is
//                all shown, and not a piece every frame (default: none);
//   done(target) after each render (default: none).
// showEnded() shows the rest of every streamed answer whose stream has
// ended, at once: the page calls it as it learns that a stream ended.
// endReveal(target) forgets what `target` showed.
// keepShown(target, text) shows `text` in `target` at once, as what it
// already showed: an answer taken up again where it stopped keeps its
// words, and only what follows them is revealed.
const FIRST_CHARS = 256;
const REVEAL_CHARS = 1024;
// Half the 100 ms an answer may lag behind its stream: the frame that
// catches up still has to render and paint.
const REVEAL_LAG_MS = 50;
// What 100 ms of that pace would show: a streamed answer further behind
// than this shows all it has at once.
const REVEAL_BACKLOG = REVEAL_CHARS * 6;

const reveals = new WeakMap();
const revealing = new Set();
let revealFrame = 0;

export function revealAnswer(target, source, how) {
  let r = reveals.get(target);
  if (!r) {
    r = {target: target, shown: "", source: "", arrivals: [], streamed: false,
         busy: false, how: how};
    reveals.set(target, r);
  }
  r.how = how;
  r.source = String(source);
  r.arrivals.push({at: performance.now(), length: r.source.length});
  const streaming = how.streaming();
  // Once streamed, always: a text that comes after its stream ended is
  // its end, and is shown at once.
  if (streaming || how.live) r.streamed = true;
  if (streaming && !r.busy && how.busy) {
    r.busy = true;
    how.busy.setAttribute("aria-busy", "true");
  }
  revealing.add(r);
  if (r.streamed && !streaming) {
    revealStep(r, performance.now());
    return;
  }
  if (!revealFrame) revealFrame = requestAnimationFrame(revealFrames);
}

// The page learned that a stream ended: each answer that streamed shows
// the rest at once, rather than in the next frame.
export function showEnded() {
  for (const r of Array.from(revealing)) {
    if (r.streamed && !r.how.streaming()) revealStep(r, performance.now());
  }
}

export function keepShown(target, text) {
  const shown = String(text || "");
  if (!shown) return;
  window.answerMarkdown.render(target, shown);
  reveals.set(target, {target: target, shown: shown, source: shown,
                       arrivals: [], streamed: false, busy: false,
                       how: {streaming: () => false}});
}

// Forgets what `target` showed: the next text shown in it starts afresh
// (an element that shows one answer after another, emptied between them).
export function endReveal(target) {
  const r = reveals.get(target);
  if (!r) return;
  revealing.delete(r);
  reveals.delete(target);
  if (r.how.busy) r.how.busy.removeAttribute("aria-busy");
}

// Where this frame's text of `r` ends.
function revealEnd(r, now) {
  const source = r.source;
  // A stream that has ended shows all it wrote.
  if (r.streamed && !r.how.streaming()) return source.length;
  const from = source.startsWith(r.shown) ? r.shown.length : 0;
  if (r.streamed && source.length - from > REVEAL_BACKLOG) {
    r.arrivals.length = 0;
    return source.length;
  }
  let due = 0;
  while (r.streamed && r.arrivals.length &&
         now - r.arrivals[0].at >= REVEAL_LAG_MS) {
    due = Math.max(due, r.arrivals.shift().length);
  }
  const until = Math.max(due, from + (from ? REVEAL_CHARS : FIRST_CHARS));
  if (until >= source.length) return source.length;
  const floor = Math.max(from, due);
  const block = source.lastIndexOf("\n\n", until);
  if (block >= floor) return block + 2;
  const line = source.lastIndexOf("\n", until);
  if (line >= floor) return line + 1;
  const next = source.indexOf("\n", until);
  return next < 0 ? source.length : next + 1;
}

// Shows the part of `r` due now; its reveal ends once all is shown and
// its stream (if it streamed) has ended.
function revealStep(r, now) {
  const how = r.how;
  if (how.onScreen && !how.onScreen()) {
    revealing.delete(r);
    if (how.busy) how.busy.removeAttribute("aria-busy");
    return;
  }
  const end = revealEnd(r, now);
  const text = r.source.slice(0, end);
  if (text !== r.shown) {
    window.answerMarkdown.render(r.target, text);
    r.shown = text;
    if (how.done) how.done(r.target);
  }
  if (end < r.source.length) return;
  r.arrivals.length = 0;
  // A streamed answer is watched until its stream ends, then heard.
  if (r.streamed && how.streaming()) return;
  if (r.busy) {
    r.busy = false;
    how.busy.setAttribute("aria-busy", "false");
  }
  revealing.delete(r);
}

function revealFrames(now) {
  revealFrame = 0;
  for (const r of Array.from(revealing)) revealStep(r, now);
  if (revealing.size && !revealFrame) {
    revealFrame = requestAnimationFrame(revealFrames);
  }
}
