// The notices page: the libraries the pages use and, on "full text", a
// library's licence read from the package and shown as UTF-8 text inside
// this page (the file itself is served without a character set, and opened
// on its own it would leave the window with no way back). Each licence is a
// step in the page's history ("#licence/<name>"), so Back and the back link
// both return to the list.
import {report, shell} from "./bridge.js";

(function () {
  "use strict";

  const LICENCES = {
    marked: {title: "marked: licence", file: "vendor/marked.copyright.txt"},
    dompurify: {title: "DOMPurify: licence",
                file: "vendor/dompurify.copyright.txt"},
    highlight: {title: "highlight.js: licence",
                file: "vendor/highlight.copyright.txt"},
  };
  const list = document.getElementById("notices-list");
  const licence = document.getElementById("licence");
  const heading = document.getElementById("licence-heading");
  const status = document.getElementById("licence-status");
  const body = document.getElementById("licence-text");
  let shown = "";


  const showLicence = async (name) => {
    const entry = LICENCES[name];
    shown = name;
    list.hidden = true;
    licence.hidden = false;
    heading.textContent = entry.title;
    status.textContent = "Loading…";
    body.textContent = "";
    document.title = entry.title + " · Tavelin";
    heading.focus();
    try {
      const response = await fetch(entry.file);
      if (!response.ok) throw new Error("status " + response.status);
      const text = new TextDecoder("utf-8").decode(
          await response.arrayBuffer());
      if (shown !== name) return;
      body.textContent = text;
      status.textContent = "";
    } catch (e) {
      if (shown !== name) return;
      status.textContent = "The licence text could not be read.";
      if (shell) report("notices", "reading the licence " + entry.file, e);
    }
  };

  const showList = () => {
    const was = shown;
    shown = "";
    licence.hidden = true;
    list.hidden = false;
    body.textContent = "";
    document.title = "Notices · Tavelin";
    if (was) {
      const link = list.querySelector("a[href='#licence/" + was + "']");
      if (link) link.focus();
    }
  };

  const route = () => {
    const match = /^#licence\/([a-z]+)$/.exec(location.hash);
    if (match && Object.prototype.hasOwnProperty.call(LICENCES, match[1])) showLicence(match[1]);
    else showList();
  };

  // The back link steps back through the history when the licence was
  // opened from the list, so that the list is not entered twice.
  let fromList = false;
  list.addEventListener("click", (event) => {
    if (event.target.closest("a[href^='#licence/']")) fromList = true;
  });
  document.getElementById("licence-back").addEventListener("click", (event) => {
    event.preventDefault();
    if (fromList) {
      fromList = false;
      history.back();
    } else {
      history.replaceState(null, "", location.pathname);
      route();
    }
  });
  window.addEventListener("hashchange", route);
  route();
})();
