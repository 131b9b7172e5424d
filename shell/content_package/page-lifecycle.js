// Tells the library's view models of this window how the page stands, so
// that they can hold back work nobody sees: 1 hidden (the window is hidden,
// minimised or the page is put away in the back-forward cache), 2 passive
// (shown but another window has the keyboard), 3 active (shown and
// focused). A view model starts active; the state is sent each time it
// changes, once per change.
//
// Pages that make view models while the window is hidden or unfocused can
// name the state at creation: `window.pageLifecycleState()` answers it.
import {invoke, report, shell} from "./bridge.js";

(function () {
  "use strict";
  if (!shell) return;

  const HIDDEN = 1;
  const PASSIVE = 2;
  const ACTIVE = 3;
  // What the view models last heard: they start active.
  let sent = ACTIVE;
  let frozen = false;

  function now() {
    if (frozen || document.visibilityState === "hidden") return HIDDEN;
    return document.hasFocus() ? ACTIVE : PASSIVE;
  }

  function update() {
    const state = now();
    if (state === sent) return;
    sent = state;
    invoke("pass_page_lifecycle", {state: state}).catch(
        (e) => report("page-lifecycle", "passing the page's state " + state,
                      e));
  }

  window.pageLifecycleState = now;
  document.addEventListener("visibilitychange", update);
  window.addEventListener("focus", update);
  window.addEventListener("blur", update);
  // A page that is unloaded takes its view models with it; only one kept
  // in the back-forward cache is hidden and comes back.
  window.addEventListener("pagehide", (event) => {
    if (!event.persisted) return;
    frozen = true;
    update();
  });
  window.addEventListener("pageshow", (event) => {
    if (!event.persisted) return;
    frozen = false;
    update();
  });
})();
