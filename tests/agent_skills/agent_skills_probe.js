// Added to the built-in chat page by the agent-skills test: reports the
// skills the input area shows, through the shell's "log" command, one
// "agent_skills_mark" line each time that changes.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const $ = (id) => document.getElementById(id);
  let last = "";
  function report() {
    const list = $("skills");
    const now = {
      signin: !$("sign-in").hidden,
      focused: document.activeElement ? document.activeElement.id : "",
      box_enabled: !$("question").disabled,
      skills: list ? Array.from(list.children, (e) => e.textContent) : [],
      origin: list ? (list.dataset.origin || "") : "",
      status: $("skills-status") ? $("skills-status").textContent : "",
      html: list ? list.querySelectorAll("*:not(li)").length : 0,
    };
    const text = JSON.stringify(now);
    if (text === last) return;
    last = text;
    shell.invoke("log", {level: 3, message: "agent_skills_mark " +
        JSON.stringify(Object.assign({t: Date.now()}, now))});
  }
  setInterval(report, 50);
})();
