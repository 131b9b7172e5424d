// The script every built-in page loads. Every built-in page follows the
// user's theme setting ("light", "dark", or the system's) from the moment
// it loads: read once from the shell, then on every change it announces;
// with "system" a change of the desktop's preference shows at once. The
// root's colour scheme goes with it, so that the engine's own parts (a
// list's open choices, check boxes, scroll bars) match the page rather
// than the desktop. The small tool windows shown over other applications
// (their root marked data-theme-follows="system") keep to the desktop's
// scheme, as those applications do. Pages also tell the library's
// performance service how long their own work held them up and when they
// are hidden, and the crash agent of the errors they did not catch.
(function () {
  "use strict";

  const root = document.documentElement;
  const toolWindow = (root.dataset || {}).themeFollows === "system";
  const systemDark = window.matchMedia("(prefers-color-scheme: dark)");
  let current = "system";
  // Whether the shell's setting has been heard; until then a page's own
  // display of the setting keeps what its markup shows.
  let known = false;
  const hearers = [];

  function apply(setting) {
    current = setting === "dark" || setting === "light" ? setting : "system";
    const dark = current === "dark" ||
                 (current === "system" && systemDark.matches);
    root.classList.toggle("dark", dark);
  }

  function settingOf(value) {
    return typeof value === "string" ? value : (value && value.theme);
  }

  function take(value) {
    apply(settingOf(value));
    known = true;
    for (const hear of hearers) hear(current);
  }

  if (toolWindow) {
    // The desktop's scheme, which the shell sets to the user's choice for
    // its own windows: what the page shows (an answer's code) goes with
    // the window's palette.
    apply("system");
    systemDark.addEventListener("change", () => apply("system"));
  } else {
    // A classic script, so the shell is reached through the bridge once it
    // loads; outside the shell (a page opened on its own) nothing is asked.
    import("./bridge.js").then((bridge) => {
      if (!bridge.shell) return;
      bridge.invoke("get_theme_setting", {}).then(
          (answer) => take(answer && answer.data), () => take("system"));
      bridge.listen("bridge_api://tavelin_theme_setting_changed",
                    (event) => take(event.payload))
          .catch((error) => bridge.report("theme.js", "theme changes", error));
      systemDark.addEventListener("change", () => apply(current));
    }, () => take("system"));
  }

  // For a page that shows the setting (the chat page's and the settings
  // page's choices): `onSetting`, when given, hears the setting each time
  // it is applied, at once when it is already known. Returns the function
  // that shows a setting this page just chose.
  window.followThemeSetting = function (unused, onSetting) {
    if (onSetting) {
      hearers.push(onSetting);
      if (known) onSetting(current);
    }
    return take;
  };
})();

// A page with a way back (its link marked data-back) also goes back on
// Escape and on Alt+Left, as people expect of a page opened from another.
// Heard last, on the window: a page's own use of the key (closing a menu
// or a dialog, leaving a field) marks it handled and wins.
(function () {
  "use strict";
  function only(event, key, alt) {
    return event.key === key && event.altKey === alt && !event.ctrlKey &&
           !event.metaKey && !event.shiftKey;
  }
  function inField(target) {
    return !!target && (target.isContentEditable ||
        /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName || "") &&
        target.type !== "checkbox" && target.type !== "radio");
  }
  window.addEventListener("keydown", (event) => {
    if (event.defaultPrevented || event.repeat) return;
    const escape = only(event, "Escape", false) && !inField(event.target);
    if (!escape && !only(event, "ArrowLeft", true)) return;
    const back = document.querySelector("a[data-back]");
    if (!back || back.hidden) return;
    event.preventDefault();
    back.click();
  });
})();

// The page's own work holding it up: a check due every TICK_MS that runs
// more than LATE_MS late found the page busy, and the time beyond its due
// time counts as lag. A timer of a few wake-ups a second, rather than a
// callback on every frame, so that an idle page costs next to nothing. The
// lag is sent at most every SEND_MS, as the milliseconds of "longtask" for
// kPerformance's ReportPagePerformance; a hidden page's timers are held
// back by the engine, so its pause is no lag, and the service hears of it.
(function () {
  "use strict";
  const TICK_MS = 100;
  const LATE_MS = 50;
  const SEND_MS = 2000;
  // The pages' bridge (bridge.js) and the generated ids, once loaded: this
  // file is a classic script, so that the pages' classic scripts can follow
  // the theme as they load, and takes the modules when they come. Outside
  // the shell there is nobody to tell, and nothing is measured.
  let bridge = null;
  let late = 0;
  let due = 0;
  let sendTimer = 0;

  function send(msgType, value) {
    if (bridge === null) return;
    const model = bridge.ids.PerformanceBizModel;
    bridge.call(model, model.sync.ReportPagePerformance, {
      msg_type: msgType,
      value: String(value),
      window_label: bridge.label,
    }).catch(() => {});
  }

  function flush() {
    sendTimer = 0;
    if (late > 0) send("longtask", late);
    late = 0;
  }

  function tick() {
    const now = performance.now();
    if (due !== 0 && document.visibilityState !== "hidden" &&
        now - due > LATE_MS) {
      late += Math.round(now - due);
      if (sendTimer === 0) sendTimer = setTimeout(flush, SEND_MS);
    }
    due = now + TICK_MS;
    setTimeout(tick, TICK_MS);
  }

  document.addEventListener("visibilitychange", () => {
    due = 0;
    send("visibility",
         document.visibilityState === "hidden" ? "hidden" : "show");
  });
  Promise.all([import("./bridge.js"), import("./model-ids.js")]).then(
      ([calls, ids]) => {
        if (!calls.shell) return;
        bridge = {call: calls.call, ids: ids, label: calls.windowLabel()};
        tick();
      }, () => {});
})();

// Errors a page did not catch (a script error, a promise rejected with
// nobody to hear it) go to the crash agent as kPerformance's
// ReportCustomError. At most MAX_REPORTS a page life, each text cut to
// MAX_TEXT, so that a page failing in a loop does not fill the agent's
// folder; errors before the bridge loads wait for it.
(function () {
  "use strict";
  const MAX_REPORTS = 20;
  const MAX_TEXT = 4096;
  let bridge = null;
  let reported = 0;
  const waiting = [];

  function text(value) {
    try {
      return String(value).slice(0, MAX_TEXT);
    } catch (e) {
      return "";
    }
  }

  function send(args) {
    const model = bridge.ids.PerformanceBizModel;
    bridge.call(model, model.sync.ReportCustomError,
                Object.assign({}, args, {thread_name: "page " + bridge.label}))
        .catch(() => {});
  }

  function report(message, name, stack) {
    if (reported >= MAX_REPORTS) return;
    reported += 1;
    const args = {
      message: text(message),
      name: text(name),
      call_stack: text(stack),
    };
    if (bridge === null) waiting.push(args);
    else send(args);
  }

  // Not capturing: a resource that fails to load does not reach the window
  // (the page-load report has those), only script errors do.
  window.addEventListener("error", (event) => {
    const error = event.error;
    const where = text(event.filename) + ":" + event.lineno + ":" +
        event.colno;
    report(event.message, (error && error.name) || "Error",
           (error && error.stack) || where);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    if (reason instanceof Error) {
      report(reason.message, reason.name, reason.stack || "");
    } else {
      report(reason, "UnhandledRejection", "");
    }
  });
  Promise.all([import("./bridge.js"), import("./model-ids.js")]).then(
      ([calls, ids]) => {
        // Outside the shell there is no agent to tell.
        if (!calls.shell) {
          waiting.length = 0;
          reported = MAX_REPORTS;
          return;
        }
        bridge = {call: calls.call, ids: ids, label: calls.windowLabel()};
        waiting.splice(0).forEach(send);
      }, () => {});
})();
