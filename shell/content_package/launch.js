// The launch page ("About"): the application's version, whether the
// assistant is ready, the account's state with its sign-in or sign-out,
// and the theme, all asked of the shell; nothing from the network. What
// only a developer needs (the content package's version, the library's
// state, the network line) a debug build offers folded away; why a call
// failed goes to the application's log, not onto the page.
import {call, shell, subscribe} from "./bridge.js";
import {NetworkDetectBizModel} from "./model-ids.js";

(function () {
  "use strict";
  const show = (id, text) => {
    document.getElementById(id).textContent = text;
  };

  if (!shell) {
    show("version", "unknown");
    show("pkg", "unknown");
    show("library", "Unavailable");
    document.querySelector(".lead").textContent =
        "This page needs the Tavelin application.";
    return;
  }
  const lead = (text) => {
    document.querySelector(".lead").textContent = text;
  };
  // The account: signed in (with "Sign out") or not (with "Sign in").
  const signIn = document.getElementById("standin-sign-in");
  const signOut = document.getElementById("account-sign-out");
  const showAccount = (signedIn, text) => {
    show("standin-user", text);
    signIn.hidden = signedIn;
    signOut.hidden = !signedIn;
  };
  shell.invoke("load_user_info", {}).then((user) => {
    const signedIn = user !== null && typeof user === "object";
    showAccount(signedIn, signedIn ? "Signed in." : "Not signed in.");
  }, () => showAccount(false, "Not signed in."));
  // The developer's rows, in a debug build only.
  const debug = document.getElementById("debug");
  const toggle = document.getElementById("debug-toggle");
  const rows = document.getElementById("debug-rows");
  toggle.addEventListener("click", () => {
    rows.hidden = !rows.hidden;
    toggle.setAttribute("aria-expanded", String(!rows.hidden));
    toggle.textContent = rows.hidden ? "Show developer details" :
        "Hide developer details";
  });
  const note = (level, message) => {
    shell.invoke("log", {level: level, location: "launch", message: message})
        .catch(() => {});
  };
  // The network line: the library's network model once the stack runs, then
  // its change event at every change of the active network.
  const NETWORK_MODEL = NetworkDetectBizModel.name;
  const showNetwork = (state) => {
    if (!state || typeof state.connected !== "boolean") return;
    show("network", (state.connected ? "connected" : "not connected") +
        ", " + String(state.network_type || "none"));
  };
  let following = false;
  const followNetwork = () => {
    if (following) return;
    following = true;
    call(NETWORK_MODEL, NetworkDetectBizModel.sync.GetActiveNetworkInfo, {})
        .then(showNetwork, () => show("network", "unknown"));
    subscribe(NETWORK_MODEL, NetworkDetectBizModel.event.NetworkChanged,
              (payload) => {
                if (payload && payload.data) showNetwork(payload.data);
              }).catch(() => {});
  };
  // The library stack starts beside the window: asked again until it runs,
  // and only after a while is a stack that never came up reported.
  const started = Date.now();
  let told = "";
  const tell = (state) => {
    if (state === told) return;
    told = state;
    note(state.startsWith("stopped") ? 4 : 3, "library stack " + state);
  };
  const refresh = () => shell.invoke("get_app_info", {}).then((info) => {
    show("version", info.app_full_version);
    debug.hidden = info.debug_build !== true;
    show("pkg", info.pkg_version || "built in");
    show("library", info.library_running ? "Ready" : "Starting…");
    tell(info.library_running ? "running" : "starting");
    if (info.library_running) {
      lead("The assistant is ready.");
      if (info.debug_build === true) followNetwork();
      // The notices (launch-notices.js) follow the library from here on.
      window.tavelinLibraryRunning = true;
      window.dispatchEvent(new Event("tavelin-library-running"));
    } else if (Date.now() - started < 30000) {
      setTimeout(refresh, 500);
    } else {
      show("library", "Not running");
      tell("stopped after 30 s");
      lead("The assistant did not start. Restart the application.");
    }
  }, (error) => {
    show("library", "Unknown");
    note(4, "get_app_info failed: " + (error && error.message));
    lead("The assistant's state could not be read.");
  });
  refresh();
  // A sign-in the local service stand-in (scripts/run.sh) takes: it accepts
  // any user and token. The token is made fresh for each sign-in, so no
  // credential is built into the page, and is never shown; the real service
  // refuses it. Which account it is and why a sign-in failed go to the log.
  document.getElementById("standin-sign-in").addEventListener("click", () => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    const token = "standin-" +
        Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    shell.invoke("login_success", {
      login_info: {mv_user: "standin-user", user_id: "standin-user",
                   token: token, nickname: "Stand-in test user"},
    }).then(() => {
      showAccount(true, "Signed in.");
      note(3, "signed in as the stand-in's test user");
      window.dispatchEvent(new Event("tavelin-signed-in"));
    }, (error) => {
      show("standin-user", "Sign-in did not work. Try again later.");
      note(4, "sign-in failed: " + (error && error.message));
    });
  });
  signOut.addEventListener("click", () => {
    shell.invoke("logout", {}).then(() => {
      showAccount(false, "Signed out.");
      note(3, "signed out");
    }, (error) => {
      show("standin-user", "Sign-out did not work. Try again later.");
      note(4, "sign-out failed: " + (error && error.message));
    });
  });
})();
