// The launch page's "Updates" section: a check on request; a found version
// with its two texts and "Install" / "Later"; the failure of an install.
// The server's texts are shown as text, never as markup.
const shell = window.__WEBSHELL__;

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
// told as "none found"; the background checks' say nothing.
let checking = false;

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

shell.event.listen("bridge_api://tavelin_upgrade_event", (event) => {
  const info = event && event.payload && event.payload.data;
  // A failed check is announced without a version: nothing to offer.
  const asked = checking;
  checking = false;
  if (!info || typeof info.version !== "string" || info.version === "") {
    if (!offer.hidden || !asked) return;
    setStatus("No update was found.");
    return;
  }
  showOffer(info);
}).catch(() => {});

shell.event.listen("bridge_api://tavelin_upgrade_failed_event", (event) => {
  const item = event && event.payload && event.payload.data;
  const text = item && typeof item.error_message === "string" ?
      item.error_message : "The update failed.";
  failure.textContent = "The update failed: " + text;
  failure.hidden = false;
  install.disabled = false;
  setStatus("");
}).catch(() => {});

check.addEventListener("click", () => {
  checking = true;
  setStatus("Checking for updates…");
  shell.invoke("check_update", {fromWhere: 1}).catch(() => {});
});

install.addEventListener("click", () => {
  install.disabled = true;
  failure.hidden = true;
  setStatus("Installing the update…");
  shell.invoke("execute_update", {}).catch(() => {});
});

later.addEventListener("click", () => {
  offer.hidden = true;
  setStatus("");
  shell.invoke("cancel_execute_update", {}).catch(() => {});
});
