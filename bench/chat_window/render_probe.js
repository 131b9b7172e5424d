// Evaluated in the chat page by chat_window_render_bench. The benchmark
// pushes the markdown states of a streamed answer (the view model's JSON
// texts, as the page's callback receives them) into window.renderStates and
// then calls renderFrames(). Each state arrives in a task of its own
// between two frames, as a callback from the shell's bridge does, and goes
// the way the chat page's markdown observer sends it: the payload parsed,
// the source kept on the answer's element, the pages' reveal
// (answer-reveal.js) of a streaming answer with the observer's
// follow-the-end step. Per frame the page clock is read at the start of the
// frame (the time every callback of the frame is given, the reveal's render
// among them), after the render and its layout (the follow step reads the
// scroll height), and at the start of the next frame; and where the
// render's script ends, before that layout. The figures go to
// window.renderResult.
(function () {
  "use strict";
  window.renderStates = [];
  window.renderResult = null;

  const transcript = document.getElementById("transcript");
  const scroller = document.getElementById("scroller");
  const empty = document.getElementById("empty");

  // An answer turn as chat.js builds it, after a question turn.
  function newAnswer() {
    const asked = document.createElement("div");
    asked.className = "turn asked";
    asked.textContent = "How do I plan a small garden?";
    const answer = document.createElement("div");
    answer.className = "turn answer";
    answer.setAttribute("aria-label", "Answer");
    const text = document.createElement("div");
    text.className = "markdown";
    answer.appendChild(text);
    const bar = document.createElement("div");
    bar.className = "toolbar";
    answer.appendChild(bar);
    if (empty) empty.hidden = true;
    transcript.replaceChildren(asked, answer);
    return {answer: answer, text: text};
  }

  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const task = () => new Promise((resolve) => setTimeout(resolve, 0));

  window.renderFrames = async function () {
    const {revealAnswer} = await import("./answer-reveal.js");
    const states = window.renderStates;
    const {answer, text} = newAnswer();
    let streaming = true;
    const render = [];
    const frames = [];
    const script = [];
    await frame();
    for (const state of states) {
      // After the frame: the next callback of the bridge.
      await task();
      let start = 0;
      let scripted = 0;
      let rendered = 0;
      const started = new Promise((resolve) => requestAnimationFrame((at) => {
        start = at;
        resolve();
      }));
      const done = new Promise((resolve) => {
        const payload = JSON.parse("{\"data\":" + state + "}");
        const data = payload.data;
        const v = data && data.markdown && typeof data.markdown === "object" ?
            data.markdown : data;
        answer.dataset.markdown = v.markdown;
        revealAnswer(text, v.markdown, {
          streaming: () => streaming,
          busy: answer,
          done: () => {
            // The reveal's callback may come before the one that reads
            // the frame's start.
            scripted = performance.now();
            scroller.scrollTop = scroller.scrollHeight;
            rendered = performance.now();
            resolve();
          },
        });
      });
      await started;
      await done;
      await frame();
      const next = performance.now();
      script.push(scripted - start);
      render.push(rendered - start);
      frames.push(next - start);
    }
    streaming = false;
    // Where a render of the whole answer goes: the parser alone, then the
    // parser, the sanitizer and the insertion together.
    const whole = answer.dataset.markdown || "";
    const spare = document.createElement("div");
    let t = performance.now();
    for (let i = 0; i < 10; ++i) window.answerMarkdown.toHtml(whole);
    const toHtml = (performance.now() - t) / 10;
    t = performance.now();
    for (let i = 0; i < 10; ++i) window.answerMarkdown.render(spare, whole);
    const renderWhole = (performance.now() - t) / 10;
    window.renderResult = {
      whole_to_html_ms: toHtml, whole_render_ms: renderWhole,
      render: render, frames: frames, script: script,
      text_length: text.textContent.length,
      elements: text.getElementsByTagName("*").length,
    };
  };
})();
