// Added to the built-in chat page by the test: the page asks for outside
// addresses as any page script can, through window.open and the opener's
// page interface, one after the other as the test wrote them into
// opener_cases.js (window.openerProbeCases). Each outcome goes out through
// the shell's "log" command as one line naming the case's id and what came
// back.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const cases = window.openerProbeCases || [];

  function log(message) {
    return shell.invoke("log", {level: 3, message: message}).catch(() => {});
  }

  function short(value) {
    const text = typeof value === "string" ? value : JSON.stringify(value);
    return text === undefined ? "undefined" : text.slice(0, 160);
  }

  async function attempt(c) {
    try {
      const answer = c.how === "window.open" ? await window.open(c.url)
                                             : await shell.opener.openUrl(c.url);
      return {id: c.id, answered: true, data: short(answer)};
    } catch (e) {
      return {id: c.id, answered: false,
              error: short(e && typeof e.message === "string" ?
                               e.message : String(e))};
    }
  }

  async function main() {
    for (const c of cases)
      await log("opener_probe_outcome " + JSON.stringify(await attempt(c)));
    await log("opener_probe_done " + JSON.stringify({count: cases.length}));
  }

  main().catch((e) => log("opener_probe_done " + JSON.stringify(
      {count: -1, problem: short(e && e.message)})));
})();
