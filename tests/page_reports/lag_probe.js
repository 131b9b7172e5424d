// Added to the built-in chat page by the test: the page's own work holds its
// frames up, as a heavy script does. Five times it keeps the page busy for
// 200 ms, then lets frames run; then it says so through the shell's "log"
// command.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function main() {
    // The page's frames run before the first hold, so that the hold falls
    // between two of them.
    await sleep(1000);
    for (let i = 0; i < 5; ++i) {
      const end = performance.now() + 200;
      while (performance.now() < end) {}
      await sleep(500);
    }
    await shell.invoke("log", {level: 3, message: "lag_probe_done"})
        .catch(() => {});
  }

  main();
})();
