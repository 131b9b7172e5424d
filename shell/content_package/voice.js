// The voice page: the voice the assistant speaks in for the chat's agent,
// the user's main one, when it reads answers aloud and in calls. The list
// is the library's tone selector view model (the user's own voices, then
// the general ones, the chosen one checked); a press on a voice picks it
// there, which sends it to the server for the agent and is what the next
// reading aloud speaks in. Voice names are the server's and are only ever
// set as text.
//
// The process-wide record of the user's voice learns the main agent from
// an audio player view model told the agent (as the chat's read-aloud does
// at its first press): the page makes one first, so that the selector
// finds the agent when it loads.
//
// For whoever reads the application's log (and the tones' end-to-end
// test): every state the page learns is written as one line
// "voice-state {"vm", "state", "value", "t"}", and what the page does as a
// line of the vm "VoicePage"; t in milliseconds of the page's clock.
import {
  AudioViewModel,
  ToneSelectorViewModel,
  numberValue,
} from "./model-ids.js";
import {act, createViewModel, invoke, observe, release, shell} from
    "./bridge.js";
import {CHAT_AGENT} from "./model-calls.js";

const $ = (id) => document.getElementById(id);

// How long the page waits for the voices before it says they could not be
// loaded (the selector tells of no failure: it only lists what comes).
const LOAD_WAIT_MS = 10000;

const view = {
  list: null,        // null: nothing heard yet; else the rows
  current: null,     // the selector's current_tone
  picked: null,      // {tone_id, source} last pressed
  failed: false,     // no voices came, or the selector could not be made
  notPicked: false,  // the last press did not reach the selector
};
let selector = null;
let player = null;
let loadTimer = 0;
let generation = 0;

function now() {
  return Math.round(performance.timeOrigin + performance.now());
}

function logLine(message) {
  invoke("log", {level: 4, location: "voice", message: message})
      .catch(() => {});
}

function note(vm, state, value) {
  logLine("voice-state " + JSON.stringify(
      {vm: vm, state: state, value: value === undefined ? null : value,
       t: now()}));
}

function messageOf(e) {
  return e && e.message ? e.message : String(e);
}

function keyOf(tone) {
  return {tone_id: typeof tone.tone_id === "string" ? tone.tone_id : "",
          source: Number(numberValue(tone.source)) || 0};
}

function same(a, b) {
  return !!a && !!b && a.tone_id === b.tone_id &&
      Number(numberValue(a.source)) === Number(numberValue(b.source));
}

function nameOf(tone) {
  return tone && typeof tone.tone_name === "string" && tone.tone_name ?
      tone.tone_name : (tone && tone.tone_id) || "";
}

// --- What the page shows -------------------------------------------------------

function statusText() {
  if (view.failed && !(view.list && view.list.length)) {
    return "The voices could not be loaded. Check the connection and try " +
           "again.";
  }
  if (!view.list || view.list.length === 0) return "Loading the voices\u2026";
  if (view.notPicked) return "The voice could not be changed.";
  if (view.picked) {
    return same(view.current, view.picked) ?
        "The assistant speaks as " + nameOf(view.current) + " from now on." :
        "Changing the voice\u2026";
  }
  if (!view.list.some((tone) => tone.is_checked === true)) {
    return "No voice is chosen yet: pick one below.";
  }
  return "";
}

function render() {
  const status = $("voice-status");
  status.textContent = statusText();
  status.classList.toggle("error", view.notPicked || (view.failed &&
                          !(view.list && view.list.length)));
  status.hidden = status.textContent === "";
  $("voice-retry").hidden = !view.failed || !!(view.list && view.list.length);
  const current = $("voice-current");
  const inUse = view.current && view.current.tone_id ? view.current : null;
  current.hidden = !inUse;
  current.textContent = inUse ? "In use: " + nameOf(inUse) +
      (typeof inUse.tag === "string" && inUse.tag ? " \u00b7 " + inUse.tag :
       "") : "";
  renderList();
}

// The rows, made again whenever the list changes; the row that had the
// keyboard keeps it.
function renderList() {
  const list = $("voice-list");
  const focused = document.activeElement && list.contains(
      document.activeElement) ? document.activeElement.dataset.key : null;
  const rows = (view.list || []).map((tone) => {
    const key = keyOf(tone);
    const id = key.tone_id + "/" + key.source;
    const checked = tone.is_checked === true;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "voice-row";
    button.dataset.key = id;
    button.setAttribute("aria-pressed", String(checked));
    const mark = document.createElement("span");
    mark.className = "voice-check";
    mark.setAttribute("aria-hidden", "true");
    mark.textContent = checked ? "\u2713" : "";
    const name = document.createElement("span");
    name.className = "voice-name";
    name.textContent = nameOf(tone);
    button.append(mark, name);
    button.addEventListener("click", () => pick(key, checked));
    const item = document.createElement("li");
    item.className = "voice-item";
    item.append(button);
    return item;
  });
  list.replaceChildren(...rows);
  list.hidden = rows.length === 0;
  if (focused) {
    const again = list.querySelector(
        "[data-key=\"" + CSS.escape(focused) + "\"]");
    if (again) again.focus();
  }
}

// --- What the user does ----------------------------------------------------------

// A press on a voice; the one in use stays as it is.
function pick(key, checked) {
  if (!selector || checked) return;
  view.picked = key;
  view.notPicked = false;
  note("VoicePage", "pick", key.tone_id);
  render();
  act(selector, "SelectTone", {tone_key: key}).catch((e) => {
    logLine("picking the voice failed: " + messageOf(e));
    view.picked = null;
    view.notPicked = true;
    render();
  });
}

// --- The view models -------------------------------------------------------------

// What the log holds of a state: a list as each row's ids and whether it
// is checked, the voice in use as its ids and name (a log line holds a few
// hundred characters, not the whole list).
const LOGGED_AS = {
  tone_list: (value) => (value && Array.isArray(value.tone_list) ?
      value.tone_list : []).map((tone) => ({
    tone_id: tone.tone_id, source: numberValue(tone.source),
    checked: tone.is_checked === true,
  })),
  current_tone: (value) => value && typeof value === "object" ?
      {tone_id: value.tone_id, source: numberValue(value.source),
       tone_name: value.tone_name} : value,
};

function follow(model, state, onValue) {
  return observe(model, state, (value) => {
    note("ToneSelectorViewModel", state, LOGGED_AS[state](value));
    onValue(value);
    render();
  });
}

// The selector, made afresh (a new one asks for the voices again).
async function load() {
  const mine = ++generation;
  const current = () => mine === generation;
  clearTimeout(loadTimer);
  view.failed = false;
  view.notPicked = false;
  view.list = null;
  render();
  if (selector) {
    release(selector);
    selector = null;
  }
  loadTimer = setTimeout(() => {
    if (!current() || (view.list && view.list.length)) return;
    view.failed = true;
    note("VoicePage", "load", "failed");
    render();
  }, LOAD_WAIT_MS);
  try {
    if (!player) {
      const made = await createViewModel(AudioViewModel);
      await act(made, "SetAgentId", {agent_id: CHAT_AGENT});
      player = made;
    }
    const model = await createViewModel(ToneSelectorViewModel);
    if (!current()) {
      release(model);
      return;
    }
    selector = model;
    await Promise.all([
      follow(model, "tone_list", (value) => {
        if (!current()) return;
        view.list = value && Array.isArray(value.tone_list) ?
            value.tone_list : [];
        if (view.list.length) view.failed = false;
      }),
      follow(model, "current_tone", (value) => {
        if (!current()) return;
        view.current = value && typeof value === "object" ? value : null;
      }),
    ]);
    note("VoicePage", "load", "started");
  } catch (e) {
    if (!current()) return;
    logLine("the voices could not be loaded: " + messageOf(e));
    clearTimeout(loadTimer);
    view.failed = true;
    note("VoicePage", "load", "failed");
    render();
  }
}

function onKey(event) {
  if (event.key === "Escape" && !event.defaultPrevented) {
    event.preventDefault();
    $("voice-back").click();
  }
}

if (shell) {
  window.followThemeSetting(shell);
  document.addEventListener("keydown", onKey);
  $("voice-retry").addEventListener("click", () => {
    note("VoicePage", "retry", "pressed");
    load();
  });
  window.addEventListener("pagehide", (event) => {
    if (event.persisted) return;
    for (const model of [selector, player]) release(model);
    selector = null;
    player = null;
  });
  note("VoicePage", "view", "open");
  load();
} else {
  $("voice-status").textContent = "This page works inside Tavelin only.";
}
