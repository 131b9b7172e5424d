// The capture window of one monitor: shows the picture the shell took of
// it, and ends the capture on Escape.
import {invoke, report, shell} from "./bridge.js";

(function () {
  "use strict";
  const hint = document.getElementById("hint");
  if (!shell) {
    hint.textContent = "This page needs the Tavelin application.";
    return;
  }
  const index = Number(new URLSearchParams(location.search).get("index") || 0);
  // The picture the start took before this window covered the monitor (a
  // new one now would show this window itself).
  invoke("plugin:fs|read_file", {
    path: "tavelin_screen_" + index + ".dat",
    options: {baseDir: "Temp"},
  }).then((bytes) => {
    const blob = new Blob([new Uint8Array(bytes)], {type: "image/png"});
    document.getElementById("shot").src = URL.createObjectURL(blob);
    hint.textContent = "Press Esc to close the capture.";
  }, (error) => {
    hint.textContent = "The screen could not be captured" +
        (error && error.message ? ": " + error.message : ".");
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      invoke("screen_capture_finish", {}).catch((e) => {
        hint.textContent = "The capture did not close: " + e.message;
        report("screen-shot", "closing the capture", e);
      });
    }
  });
})();
