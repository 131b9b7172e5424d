// Added before the probes of the projects road's page tests (the tests list
// it first among a page's scripts): what those probes share, as
// window.roadProbe. The lines they log are the chat road test page's:
// "chat_road_record" (in "chat_road_part" pieces when long),
// "chat_road_mark" and "chat_road_done".
window.roadProbe = (function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  // The characters of a record in one piece; the shell's log keeps lines
  // short.
  const PART = 240;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function log(message) {
    return shell.invoke("log", {level: 3, message: message});
  }

  // A wait for a condition that records a timeout in `seen.problems` when it
  // is given what it waited for: until(test, what, ms) tells whether `test`
  // held within `ms` (LIMIT_MS unless given), looked at every 100 ms.
  function untilIn(seen) {
    return async function until(test, what, ms) {
      const end = Date.now() + (ms || LIMIT_MS);
      while (Date.now() < end) {
        if (test()) return true;
        await sleep(100);
      }
      if (what) seen.problems.push("timed out: " + what);
      return false;
    };
  }

  // A counter the page keeps on its body's data set.
  function counter(name) {
    return Number(document.body.dataset[name] || 0);
  }

  function texts(selector) {
    return Array.from(document.querySelectorAll(selector),
                      (e) => e.textContent);
  }

  // Shown on the screen, not only without the attribute.
  function shown(node) {
    return !!node && !node.hidden && getComputedStyle(node).display !== "none";
  }

  // Tells the test of a step: "shot" (it takes the picture `name`) or
  // "control" (it does `name` itself).
  function mark(step, name) {
    return log("chat_road_mark " + JSON.stringify({step: step, name: name}));
  }

  // Marks the picture `shot` and holds still while the test takes it.
  async function holdStill(shot) {
    await mark("shot", shot);
    await sleep(2500);
  }

  // Hands out `seen` as the page `id`'s record, in pieces when long (twenty
  // logged at a time; the test puts them back in order); then, given a
  // `summary`, the run's end with it, not ok once `seen` has problems.
  async function handOut(id, seen, summary) {
    const line = "chat_road_record " + JSON.stringify(seen);
    const n = Math.ceil(line.length / PART);
    for (let i = 0; i < n; i += 20) {
      const batch = [];
      for (let k = i; k < Math.min(n, i + 20); ++k) {
        batch.push(log(n === 1 ? line :
            "chat_road_part " + id + " " + k + " " + n + " " +
            line.slice(k * PART, (k + 1) * PART)));
      }
      await Promise.all(batch);
    }
    if (!summary) return;
    if (seen.problems.length) {
      summary.ok = false;
      summary.problems = seen.problems;
    }
    await log("chat_road_done " + JSON.stringify(summary));
  }

  // Runs the probe's `main`, a throw of it one more problem of `seen`, then
  // `after`.
  function run(main, seen, after) {
    main().catch((e) => {
      seen.problems.push("probe: " + (e && e.message));
    }).finally(after);
  }

  return {LIMIT_MS, sleep, untilIn, counter, texts, shown, mark, holdStill,
          handOut, run};
})();
