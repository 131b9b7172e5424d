// Added to the built-in chat page by the test: the page fails as a careless
// or hostile page does. An uncaught error, a rejected promise nobody hears
// (of an Error, then of a plain text), then forty uncaught errors in a row.
// Then it reports one error itself through the bridge, under its own thread
// name, as a mark that the page's reports before it have been handed on,
// and says so through the shell's "log" command.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

  async function main() {
    const [calls, ids] = await Promise.all(
        [import("./bridge.js"), import("./model-ids.js")]);
    setTimeout(() => {
      throw new TypeError("error_probe thrown");
    }, 0);
    await turn();
    Promise.reject(new RangeError("error_probe rejected"));
    await turn();
    Promise.reject("error_probe rejected as text");
    await turn();
    for (let i = 0; i < 40; ++i) {
      setTimeout(() => {
        throw new Error("error_probe flood " + i);
      }, 0);
    }
    // Timers of the same delay run in the order they were set.
    await turn();
    await turn();
    const model = ids.PerformanceBizModel;
    let marked = "";
    try {
      await calls.call(model, model.sync.ReportCustomError, {
        message: "error_probe mark",
        name: "Mark",
        call_stack: "",
        thread_name: "error_probe mark",
      });
      marked = "ok";
    } catch (e) {
      marked = String(e && e.message);
    }
    await shell.invoke("log", {
      level: 3,
      message: "error_probe_done " + JSON.stringify({marked: marked}),
    }).catch(() => {});
  }

  main();
})();
