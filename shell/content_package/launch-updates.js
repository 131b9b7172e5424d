// The launch page's "Updates" section: a check on request, which ends with
// a found version (its two texts and "Install" / "Later"), "none found" or
// why it failed; the failure of an install. The server's texts are shown as
// text, never as markup.
import {invoke, listen, reasonOf, report} from "./bridge.js";

const LOG_LOCATION = "launch-updates";

const status = document.getElementById("updates-status");
const offer = document.getElementById("updates-offer");
const version = document.getElementById("updates-version");
const mainText = document.getElementById("updates-main-text");
const subText = document.getElementById("updates-sub-text");
const failure = document.getElementById("updates-failure");
const check = document.getElementById("updates-check");
const install = document.getElementById("updates-install");
const later = document.getElementById("updates-later");

const setStatus = (text) => { status.textContent = text; };
// A check this page asked for and has not heard the end of: only its end is
// told as "none found" or a failure; the background checks' say nothing.
let checking = false;
// The shell ends a check that its service does not answer after 30 s; a
// check whose end never reaches the page (a road that went away) is given
// up here a while later.
const CHECK_LIMIT_MS = 45000;
let checkTimer = 0;

const endCheck = () => {
  const asked = checking;
  checking = false;
  clearTimeout(checkTimer);
  checkTimer = 0;
  check.disabled = false;
  return asked;
};

const checkFailed = (text) => {
  failure.textContent = "The check for updates failed: " + text;
  failure.hidden = false;
  setStatus("");
};

const showOffer = (info) => {
  version.textContent = info.version;
  mainText.textContent = typeof info.main_description === "string" ?
      info.main_description : "";
  subText.textContent = typeof info.description === "string" ?
      info.description : "";
  mainText.hidden = mainText.textContent === "";
  subText.hidden = subText.textContent === "";
  failure.hidden = true;
  offer.hidden = false;
  install.disabled = false;
  setStatus("A new version is available.");
};

listen("bridge_api://tavelin_upgrade_event", (event) => {
  const payload = event && event.payload;
  const info = payload && payload.data;
  const asked = endCheck();
  // A failed check: its code is not 0 and its message says why.
  if (payload && typeof payload.code === "number" && payload.code !== 0) {
    if (!asked) return;
    checkFailed(typeof payload.message === "string" && payload.message !== "" ?
        payload.message : "no reason was given.");
    return;
  }
  if (!info || typeof info.version !== "string" || info.version === "") {
    if (!offer.hidden || !asked) return;
    setStatus("No update was found.");
    return;
  }
  showOffer(info);
}).catch((e) => report(LOG_LOCATION, "following the update checks", e));

listen("bridge_api://tavelin_upgrade_failed_event", (event) => {
  const item = event && event.payload && event.payload.data;
  const text = item && typeof item.error_message === "string" ?
      item.error_message : "The update failed.";
  failure.textContent = "The update failed: " + text;
  failure.hidden = false;
  install.disabled = false;
  setStatus("");
}).catch((e) => report(LOG_LOCATION, "following the update's failures", e));

check.addEventListener("click", () => {
  checking = true;
  check.disabled = true;
  failure.hidden = true;
  setStatus("Checking for updates…");
  clearTimeout(checkTimer);
  checkTimer = setTimeout(() => {
    if (endCheck()) checkFailed("no answer came in time. Try again later.");
  }, CHECK_LIMIT_MS);
  invoke("check_update", {fromWhere: 1}).catch((e) => {
    if (endCheck()) checkFailed(reasonOf(e));
  });
});

install.addEventListener("click", () => {
  install.disabled = true;
  failure.hidden = true;
  setStatus("Installing the update…");
  invoke("execute_update", {}).catch((e) => {
    failure.textContent = "The update failed: " + reasonOf(e);
    failure.hidden = false;
    install.disabled = false;
    setStatus("");
  });
});

later.addEventListener("click", () => {
  offer.hidden = true;
  setStatus("");
  invoke("cancel_execute_update", {}).catch(
      (e) => report(LOG_LOCATION, "putting the update off", e));
});
