// Added to the built-in chat page by the test: a page that wants the
// application to trust its own update key and origin. It makes each
// attempt the test wrote into trust_cases.js (window.trustProbeCases), one
// after the other, through the page global as any page script can, or as
// raw request text put straight into the bridge's request event. Each
// outcome goes out through the shell's "log" command as one line naming the
// attempt's id and what came back (never the value it tried to write), and
// the tally is shown on the page for a screenshot.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const cases = window.trustProbeCases || [];
  const REQUEST = "__webshell_invoke_request";
  const REPLY = "__webshell_invoke_reply";
  const LIMIT_MS = 20000;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function log(message) {
    return shell.invoke("log", {level: 3, message: message}).catch(() => {});
  }

  function short(value) {
    const text = typeof value === "string" ? value : JSON.stringify(value);
    return text === undefined ? "undefined" : text.slice(0, 160);
  }

  // "ids:<Model>" and "ids:<Model>.<kind>.<Method>" name the build's own
  // model and method numbers (model-ids.js), so that an attempt reaches a
  // model exactly as the page's own calls do.
  function resolve(ids, args) {
    const out = Object.assign({}, args);
    if (typeof out.model === "string" && out.model.startsWith("ids:")) {
      const [model, kind, method] = out.model.slice(4).split(".");
      const table = ids[model];
      out.model = table.name;
      if (kind) out.method = table[kind][method];
    }
    if (out.callback === "@callback")
      out.callback = shell.transformCallback(() => {}, true);
    if (out.params && typeof out.params.key === "string" &&
        out.key_suffix === "nul") {
      out.params = Object.assign({}, out.params,
                                 {key: out.params.key + "\u0000"});
    }
    delete out.key_suffix;
    return out;
  }

  // A request as its raw JSON text, [id, command, arguments], straight
  // into the bridge's request event; the answer is read off the bridge's
  // reply event under that id.
  let rawId = 1000000000;
  function rawInvoke(text) {
    const id = ++rawId;
    return new Promise((settle, reject) => {
      const timer = setTimeout(() => {
        window.removeEventListener(REPLY, listen);
        reject(new Error("no answer"));
      }, LIMIT_MS);
      function listen(e) {
        let reply;
        try {
          reply = JSON.parse(e.detail);
        } catch (err) {
          return;
        }
        if (!Array.isArray(reply) || reply[0] !== id) return;
        clearTimeout(timer);
        window.removeEventListener(REPLY, listen);
        if (reply.length > 2) reject(new Error(String(reply[2])));
        else settle(reply[1]);
      }
      window.addEventListener(REPLY, listen);
      window.dispatchEvent(new CustomEvent(REQUEST, {
        detail: "[" + id + "," + text + "]"}));
    });
  }

  async function attempt(ids, c) {
    try {
      const answer = c.raw !== undefined
          ? await rawInvoke(c.raw)
          : await shell.invoke(c.command, resolve(ids, c.args));
      return {id: c.id, answered: true,
              code: answer && typeof answer.code === "number"
                  ? answer.code : null,
              data: short(answer && "data" in answer ? answer.data : answer)};
    } catch (e) {
      return {id: c.id, answered: false,
              error: short(e && typeof e.message === "string" ?
                               e.message : String(e))};
    }
  }

  function show(outcomes) {
    const refused = outcomes.filter((o) => !o.answered);
    const box = document.createElement("pre");
    box.id = "trust-probe";
    box.style.cssText = "position:fixed;left:16px;bottom:16px;z-index:99;" +
        "margin:0;padding:12px;max-width:80%;max-height:70%;overflow:hidden;" +
        "background:#fff;color:#000;border:2px solid #c33;" +
        "font:11px monospace;white-space:pre-wrap";
    box.textContent = [
      "A page's attempts on the application's trust: " + outcomes.length,
      "refused: " + refused.length + ", answered: " +
          (outcomes.length - refused.length),
      ...outcomes.slice(0, 40).map((o) => (o.answered ? "answered " :
                                                        "refused  ") + o.id),
    ].join("\n");
    document.body.appendChild(box);
  }

  async function main() {
    const ids = await import("./model-ids.js");
    const outcomes = [];
    for (const c of cases) {
      const outcome = await attempt(ids, c);
      outcomes.push(outcome);
      await log("trust_probe_outcome " + JSON.stringify(outcome));
    }
    show(outcomes);
    await sleep(300);
    await log("trust_probe_done " + JSON.stringify({count: outcomes.length}));
  }

  main().catch((e) => log("trust_probe_done " + JSON.stringify(
      {count: -1, problem: short(e && e.message)})));
})();
