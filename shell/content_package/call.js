// A voice call with the assistant: the status line, the ball, the
// microphone and background-music switches, hang-up, toasts and the
// time-out alert. The call is the library's: the page makes the call view
// models (main, background music, tool bar, microphone, hang-up, status,
// float ball and time-out logic), starts the call with the main view
// model's InitContext and Connect, and shows what their states and the
// "kCall" events say; every button is an action of one of them. Server
// text (a toast's words, a voice's name) is only ever set as text.
//
// The voice the assistant speaks in: the tone name view model names it on
// a button (while the call offers voices), whose arrow points up while the
// list is open. Pressing it opens the list, the call tone selector view
// model, made for as long as the list is open: a voice picked there holds
// the call's sound until the list closes (Escape, its Close button or a
// press beside it), which sends Dispose and lets the view model go.
//
// The camera: the call video view model's button turns it on and off
// (OpenVideo from the camera button); pressed while the call still
// connects, it marks the automatic start instead, and the camera turns on
// once the view model asks for that start at the connection (its
// check_permission_for_auto_open_state changes), the press being the
// user's consent. Nothing else turns the camera on. While it is on, the
// call video preview view model's states show which camera is in use,
// whether it is the front one (shown mirrored) and a switch on its way,
// and its Switch camera button asks for the other one; a switch the call
// refuses (no other camera) is said in words and the button goes. The
// camera's pictures go to the assistant only (the library's preview feeds
// the call's video stream): the page shows the states, never pixels. This
// system has no flash light, so the flash-light button of the preview
// view model is never shown. A computer without a camera gets words in
// place of the button.
//
// In a debug build (the shell's get_app_info says so) the layer also holds
// a developer panel, folded away behind its "Debug" button: the debug view
// model's last control messages sent and received, the call mode, scene
// type, voice-interrupt and ip settings, and fields that set the last
// three. Other builds neither make that view model nor build the panel.
//
// The chat window shows the call as a layer over its conversation
// (openCall below); call.html shows the same layer on a page of its own.
//
// For whoever reads the application's log (and the call's end-to-end
// test): every state value the page learns is written as one line
// "call-state {"vm", "state", "value", "t"}" and every "kCall" event as
// "call-event {"event", "t", ...}", t in milliseconds of the page's clock.
// Neither ever holds the user's words or a token: a control message (the
// debug view model's) is written as its intent and length only.
import {
  CallBgmViewModel,
  CallBizModel,
  CallDebugViewModel,
  CallFloatBallAnimationViewModel,
  CallHangUpViewModel,
  CallMainViewModel,
  CallMicViewModel,
  CallStatusViewModel,
  CallTimeoutLogicViewModel,
  CallToneNameViewModel,
  CallToneSelectorViewModel,
  CallToolBarViewModel,
  CallVideoPreviewViewModel,
  CallVideoViewModel,
  numberValue,
} from "./model-ids.js";
import {
  act,
  call,
  createViewModel,
  invoke,
  observe,
  release,
  shell,
  subscribe,
} from "./bridge.js";

// The status line's values (the status view model's `state`).
const STATUS = {
  CONNECTING: 0,
  LISTENING: 1,
  THINKING: 2,
  REPLYING: 3,
  REPLYING_TOO: 4,
  MIC_OFF: 5,
  CONNECTION_FAILED: 6,
  DISCONNECTED: 7,
  PAUSED: 8,
};
const STATUS_TEXT = {
  [STATUS.CONNECTING]: "Connecting…",
  [STATUS.LISTENING]: "Listening",
  [STATUS.THINKING]: "Thinking…",
  [STATUS.REPLYING]: "Replying",
  [STATUS.REPLYING_TOO]: "Replying",
  [STATUS.MIC_OFF]: "Microphone off",
  [STATUS.CONNECTION_FAILED]: "The connection was lost",
  [STATUS.DISCONNECTED]: "The call has ended",
  [STATUS.PAUSED]: "Paused",
};
// The call model's error code of a call the service failed, the only one
// the main view model reconnects.
const ERROR_SERVER = 200;
// The call model's error code of a call whose sound stopped coming through
// while the call itself stayed up (a silent media leg): it listens again
// by itself once the sound is back, and a hang-up still ends it.
const ERROR_AUDIO_LOST = 101;
const AUDIO_LOST_HINT = "The assistant's sound stopped coming through. " +
    "The call goes on by itself as soon as it is back, or hang up to end it.";
// What the line says under the status, when anything.
const STATUS_HINT = {
  [STATUS.CONNECTING]: "Reaching the assistant's voice service.",
  [STATUS.LISTENING]: "Speak; the assistant answers when you pause.",
  [STATUS.REPLYING]: "Speak or press Interrupt to cut the answer short.",
  [STATUS.REPLYING_TOO]: "Speak or press Interrupt to cut the answer short.",
  [STATUS.MIC_OFF]: "The assistant does not hear you. Turn the microphone " +
                    "on to talk.",
  [STATUS.CONNECTION_FAILED]: "You can call again.",
  [STATUS.DISCONNECTED]: "You can call again, or go back to the chat.",
};
// Toast keys the call view models ask for, and what each says. A toast
// with the server's own words (the security stop) brings them instead.
const TOAST_TEXT = {
  4: "The assistant's voice is being interrupted; try again in a moment.",
  10: "The camera cannot be turned on while you speak.",
  11: "The camera cannot be turned off while you speak.",
  14: "No network: check the connection and try again.",
  15: "The call service has a problem; the call ends.",
  16: "The call was stopped.",
};
const TOAST_MS = 4000;
// How long a hang-up waits for the hang-up view model's word that the call
// is over; its disconnect runs at once, so only one that failed takes this
// long.
const HANG_UP_WAIT_MS = 5000;
const HANG_UP_FAILED_TEXT = "The call could not be ended properly, so its " +
    "window was closed. If you still hear the assistant, restart the app.";
// How long the note after a call shows in the chat.
const NOTE_MS = 10000;
// The microphone view model's `state`.
const MIC_ON = 1;
// The time-out logic's alert type.
const ALERT_TIMEOUT = 1;
// The page-lifecycle script's state of a page nobody sees.
const PAGE_HIDDEN = 1;
// The float ball's looks (its `state`).
const BALL_CLASS = {
  1: "idle",
  3: "thinking",
  4: "reply-start",
  5: "connected",
  6: "replying",
};
// The scene of OpenVideo: the call page's camera button.
const SCENE_CAMERA_BUTTON = 1;
// Kinds of hang-up, as the page reports them.
const HANG_UP_BUTTON = 1;
const HANG_UP_LEAVE = 2;
// The call's tool-bar entries the page has a control for.
const EXTENSION_MIC = "kExtensionMic";
const EXTENSION_HANG_UP = "kExtensionHangUp";
// The "kCall" events the page follows, each by its name in the tables.
const FOLLOWED_EVENTS = [
  "CallStatusChanged", "MicStateChanged", "CallErrorOccurred",
  "CallDisconnected", "VoiceEvent", "AudioInterruptionChanged",
  "StartCallIntercepted",
];
// The legacy call statuses ("kCall" event 2) of a call that is over and
// of a connected one.
const ENDED = 0;
const CONNECTED = 2;
// Ids are what the page hands on; only these are taken.
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
// The longest text a debug setting takes.
const SETTING_LENGTH = 128;

function now() {
  return Math.round(performance.timeOrigin + performance.now());
}

function logLine(message) {
  invoke("log", {level: 4, location: "call", message: message})
      .catch(() => {});
}

function noteState(vm, state, value) {
  logLine("call-state " + JSON.stringify(
      {vm: vm, state: state, value: value === undefined ? null : value,
       t: now()}));
}

// A control message as the log may hold it: its intent and its length,
// never its words (a transcript or an answer may be among them).
function messageDigest(value) {
  if (typeof value !== "string" || value === "") return value;
  let intent = null;
  try {
    const message = JSON.parse(value);
    if (message && typeof message.intent === "string") intent = message.intent;
  } catch (e) {
    // Not JSON: the length alone.
  }
  return {intent: intent, length: value.length};
}

// A list of voices as the log holds it: each row's ids and whether it is
// checked (a log line holds a few hundred characters, not the whole list).
function toneRows(value) {
  const list = value && Array.isArray(value.tone_list) ? value.tone_list : [];
  return list.map((tone) => ({
    tone_id: tone.tone_id, source: numberValue(tone.source),
    checked: tone.is_checked === true,
  }));
}

// The voice in use as the log holds it.
function toneDigest(value) {
  if (!value || typeof value !== "object") return value;
  return {tone_id: value.tone_id, source: numberValue(value.source),
          tone_name: value.tone_name};
}

// States written to the log in another form than their value, by view
// model and state.
const LOGGED_AS = {
  CallDebugViewModel: {send: messageDigest, recv: messageDigest},
  CallToneSelectorViewModel: {tone_list: toneRows, current_tone: toneDigest},
};

// A control message for the panel: indented when it is JSON.
function messageText(value) {
  if (typeof value !== "string" || value === "") return "";
  try {
    return JSON.stringify(JSON.parse(value), null, 2);
  } catch (e) {
    return value;
  }
}

function el(tag, attributes, children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === "text") node.textContent = value;
    else if (value === true) node.setAttribute(name, "");
    else if (value !== false && value !== undefined) {
      node.setAttribute(name, value);
    }
  }
  for (const child of children || []) node.appendChild(child);
  return node;
}

// A word about the call that stays once its layer has gone, in the place
// the layer was: an alert (read out at once) that goes after a while or
// with the next call.
function showNote(host, text) {
  const note = el("p", {class: "call-note", role: "alert", text: text});
  host.appendChild(note);
  setTimeout(() => note.remove(), NOTE_MS);
  logLine("call-state " + JSON.stringify(
      {vm: "CallPage", state: "note", value: "shown", t: now()}));
}

// The layer's parts, built once per call.
function buildLayer() {
  const parts = {};
  const keep = (name, node) => {
    parts[name] = node;
    return node;
  };
  const root = el("section", {
    class: "call-layer", role: "dialog", "aria-modal": "true",
    "aria-labelledby": "call-title", "aria-describedby": "call-status",
  }, [
    el("div", {class: "call-card"}, [
      el("header", {class: "call-head"}, [
        el("h2", {id: "call-title", class: "call-title",
                  text: "Voice call with the assistant"}),
        keep("leave", el("button", {
          type: "button", class: "call-leave secondary",
          title: "Back to the conversation", text: "Back to the chat"})),
      ]),
      keep("ballFrame", el("div", {class: "call-ball-frame",
                                   "aria-hidden": "true"}, [
        keep("ball", el("div", {class: "call-ball idle"}, [
          el("span", {class: "call-ball-ring"}),
          el("span", {class: "call-ball-core"}),
        ])),
      ])),
      keep("status", el("p", {id: "call-status", class: "call-status",
                              role: "status", "aria-live": "polite",
                              text: STATUS_TEXT[STATUS.CONNECTING]})),
      keep("hint", el("p", {class: "call-hint",
                            text: STATUS_HINT[STATUS.CONNECTING]})),
      keep("tone", el("button", {
        type: "button", class: "call-tone", hidden: true,
        "aria-expanded": "false", "aria-controls": "call-tones",
        "aria-label": "Voice",
        title: "The voice the assistant speaks in",
      }, [
        el("span", {class: "call-tone-label", text: "Voice"}),
        keep("toneName", el("span", {class: "call-tone-name"})),
        keep("toneArrow", el("span", {class: "call-tone-arrow",
                                      "aria-hidden": "true"})),
      ])),
      // The camera while it is on: no picture, its states.
      keep("cameraPanel", el("section", {
        class: "call-camera", hidden: true,
        "aria-labelledby": "call-camera-title", "aria-busy": "false",
      }, [
        keep("cameraFrame", el("div", {class: "call-camera-frame",
                                       "aria-hidden": "true"}, [
          el("span", {class: "call-camera-glyph"}),
        ])),
        el("div", {class: "call-camera-text"}, [
          el("h3", {id: "call-camera-title", class: "call-camera-title",
                    text: "Your camera"}),
          keep("cameraName", el("p", {class: "call-camera-name"})),
          keep("cameraFacing", el("p", {class: "call-camera-facing"})),
          keep("cameraNote", el("p", {class: "call-camera-note",
                                      role: "status",
                                      "aria-live": "polite"})),
        ]),
        keep("cameraSwitch", el("button", {
          type: "button", class: "call-camera-switch secondary",
          title: "Use the other camera", text: "Switch camera"})),
      ])),
      el("div", {class: "call-actions", role: "group",
                 "aria-label": "Call controls"}, [
        keep("interrupt", el("button", {
          type: "button", class: "call-interrupt secondary", hidden: true,
          title: "Cut the assistant's answer short", text: "Interrupt"})),
        keep("reconnect", el("button", {
          type: "button", class: "call-reconnect primary", hidden: true,
          text: "Call again"})),
      ]),
      el("div", {class: "call-bar", role: "toolbar",
                 "aria-label": "Call"}, [
        keep("mic", el("button", {
          type: "button", class: "call-switch call-mic",
          "aria-pressed": "false", disabled: true, text: "Microphone"})),
        keep("camera", el("button", {
          type: "button", class: "call-switch call-camera-button",
          "aria-pressed": "false", hidden: true, text: "Camera off"})),
        keep("music", el("button", {
          type: "button", class: "call-switch call-music",
          "aria-pressed": "false", hidden: true,
          text: "Background music"})),
        keep("hangUp", el("button", {
          type: "button", class: "call-hang-up", disabled: true,
          text: "Hang up"})),
      ]),
      keep("cameraNone", el("p", {class: "call-camera-none", hidden: true,
                                  text: "No camera found: this call is " +
                                        "voice only."})),
      keep("cameraGuide", el("p", {class: "call-camera-guide", hidden: true,
                                   text: "Turn the camera on to show the " +
                                         "assistant what is in front of " +
                                         "you."})),
    ]),
    keep("tones", el("div", {
      id: "call-tones", class: "call-tones", role: "dialog",
      "aria-modal": "true", "aria-labelledby": "call-tones-title",
      "aria-describedby": "call-tones-status", hidden: true,
    }, [
      el("div", {class: "call-tones-card"}, [
        el("div", {class: "call-tones-head"}, [
          el("h3", {id: "call-tones-title", class: "call-tones-title",
                    text: "Voice for this call"}),
          keep("tonesClose", el("button", {
            type: "button", class: "call-tones-close secondary",
            "aria-label": "Close the voices", text: "Close"})),
        ]),
        keep("tonesStatus", el("p", {id: "call-tones-status",
                                     class: "call-tones-status",
                                     role: "status", "aria-live": "polite"})),
        keep("toneList", el("ul", {class: "call-tone-list", role: "group",
                                   "aria-labelledby": "call-tones-title"})),
      ]),
    ])),
    keep("toast", el("p", {class: "call-toast", role: "alert", hidden: true})),
    keep("alert", el("div", {
      class: "call-alert", role: "alertdialog", "aria-modal": "true",
      "aria-labelledby": "call-alert-title",
      "aria-describedby": "call-alert-text", hidden: true,
    }, [
      el("div", {class: "call-alert-card"}, [
        el("h3", {id: "call-alert-title",
                  text: "Are you still there?"}),
        el("p", {id: "call-alert-text",
                 text: "The call was paused after ten minutes without a " +
                       "word. Continue it, or go back to the chat."}),
        el("div", {class: "call-alert-actions"}, [
          keep("alertLeave", el("button", {
            type: "button", class: "secondary", text: "Leave the call"})),
          keep("alertContinue", el("button", {
            type: "button", class: "primary", text: "Continue"})),
        ]),
      ]),
    ])),
  ]);
  parts.root = root;
  parts.card = root.querySelector(".call-card");
  return parts;
}

// The debug settings the panel sets: the field's label, the view model's
// action and the key (which is also the state that holds the value).
const DEBUG_SETTINGS = [
  {key: "ip", label: "IP", action: "SetIpConfig"},
  {key: "call_mode", label: "Call mode", action: "SetCallModeConfig"},
  {key: "scene_type", label: "Scene type", action: "SetSceneTypeConfig"},
];

// The developer panel of a debug build: its toggle (at the foot of the
// call's card) and the panel, folded (beside the card in a wide window,
// under it in a narrow one).
function buildDebugPanel() {
  const parts = {values: {}, fields: {}, forms: {}};
  const value = (key, label, extra) => {
    const id = "call-debug-" + key.replace(/_/g, "-");
    parts.values[key] = el("pre", {class: "call-debug-value " + (extra || "")});
    return el("div", {class: "call-debug-row", role: "group",
                      "aria-labelledby": id + "-name"}, [
      el("span", {id: id + "-name", class: "call-debug-name", text: label}),
      parts.values[key],
    ]);
  };
  const setting = ({key, label}) => {
    const id = "call-debug-field-" + key.replace(/_/g, "-");
    parts.fields[key] = el("input", {
      id: id, type: "text", autocomplete: "off", spellcheck: "false",
      maxlength: String(SETTING_LENGTH)});
    parts.forms[key] = el("form", {class: "call-debug-setting"}, [
      el("label", {for: id, text: label}),
      parts.fields[key],
      el("button", {type: "submit", class: "secondary",
                    "aria-label": "Apply " + label, text: "Apply"}),
    ]);
    return parts.forms[key];
  };
  parts.toggle = el("button", {
    type: "button", class: "call-debug-toggle secondary",
    "aria-expanded": "false", "aria-controls": "call-debug-panel",
    title: "The call's developer panel", text: "Debug"});
  parts.panel = el("section", {
    id: "call-debug-panel", class: "call-debug-panel", hidden: true,
    "aria-labelledby": "call-debug-title",
  }, [
    el("h3", {id: "call-debug-title", class: "call-debug-title",
              text: "Call debug"}),
    value("send", "Sent", "call-debug-message"),
    value("recv", "Received", "call-debug-message"),
    el("div", {class: "call-debug-states"}, [
      value("call_mode", "Call mode"),
      value("scene_type", "Scene type"),
      value("voice_interrupt", "Voice interrupt"),
      value("ip", "IP"),
    ]),
    el("div", {class: "call-debug-settings"}, DEBUG_SETTINGS.map(setting)),
  ]);
  return parts;
}

// Opens a call with `agentId` inside `host` (an element the layer is put
// into). `conversationId` is the conversation the call belongs to, or "".
// `onLeave` runs once the layer is gone. Answers {leave(), element}.
export function openCall({host, agentId, conversationId, onLeave}) {
  // A note of the call before goes with this one.
  for (const note of host.querySelectorAll(".call-note")) note.remove();
  const ui = buildLayer();
  const models = {};
  const subscriptions = [];
  const view = {
    status: STATUS.CONNECTING,
    mic: null,            // null: not known yet; else MIC_ON or 0
    musicOn: false,
    musicStyle: 0,
    musicVisible: false,
    clickEnable: false,
    hangUpDone: false,
    extensions: null,     // null: the tool bar has not said
    alert: 0,
    connected: false,     // connected at least once
    busy: false,          // an action is on its way
    // An ended call the main view model takes back: one that failed at the
    // service's end (the call model's error 200). After any other end only
    // a new call from the chat helps.
    reconnectable: false,
    // An end that is only the sound lost (ERROR_AUDIO_LOST): the call is
    // still up underneath and comes back by itself.
    audioLost: false,
    debugOpen: false,     // the debug view model's debug_enable
    // The tone name view model's: whether the call offers voices, the one
    // it speaks in, and whether the list is open (its arrow up).
    toneVisible: false,
    toneName: "",
    toneArrowUp: false,
  };
  // The list of voices while it is open: its view model once made, what
  // it says, and the voice last picked in it. `generation` tells a list
  // that was closed (and its late answers) from the one open now.
  const tones = {
    open: false,
    generation: 0,
    model: null,
    list: null,           // null: not heard yet
    current: null,        // the call tone selector's current_tone
    picked: null,         // {tone_id, source} picked while open
  };
  // The camera, as the call video and video preview view models say.
  const camera = {
    device: null,         // the camera in use; null: not heard yet, "": none
    on: false,            // the call video view model's video_enable
    mirror: false,        // the preview's: the front camera, mirrored
    loading: false,       // the preview's: a switch on its way
    guide: false,         // the call video view model's guide_if_needed
    guideShown: false,    // the guide was shown in this call
    guideDone: false,     // the camera was on: no guide any more
    // Pressed while the call connected: the user asked for the camera,
    // which turns on when the view model asks for the automatic start.
    armed: false,
    // The automatic start's state as last heard (undefined: not yet); a
    // change is the view model's ask.
    autoAsk: undefined,
    busy: false,          // an OpenVideo on its way
    single: false,        // a switch was refused: no other camera
    switchClick: 0,       // counts the switch presses
  };
  let left = false;
  let toastTimer = 0;
  // Runs from a hang-up until haung_up_enable turns true.
  let hangUpTimer = 0;
  // The developer panel; only a debug build has one.
  let debugUi = null;

  function pageState(state, value) {
    noteState("CallPage", state, value);
  }

  // The ball's motion stops while nobody sees the window (hidden,
  // minimised, or the page put away): the page-lifecycle script's word
  // where the page has it, the document's visibility otherwise.
  function followVisibility() {
    const hidden = typeof window.pageLifecycleState === "function" ?
        window.pageLifecycleState() === PAGE_HIDDEN :
        document.visibilityState === "hidden";
    ui.root.classList.toggle("page-hidden", hidden);
  }
  const VISIBILITY_EVENTS = [
    [document, "visibilitychange"], [window, "pagehide"], [window, "pageshow"],
  ];
  for (const [target, name] of VISIBILITY_EVENTS) {
    target.addEventListener(name, followVisibility);
  }

  function toast(text) {
    clearTimeout(toastTimer);
    ui.toast.textContent = text;
    ui.toast.hidden = !text;
    if (text) {
      toastTimer = setTimeout(() => {
        ui.toast.hidden = true;
        ui.toast.textContent = "";
      }, TOAST_MS);
    }
  }

  function shown(extension) {
    if (!view.extensions) return true;
    const entry = view.extensions.find((e) => e.extension_id === extension);
    return !!entry && entry.visible === true;
  }

  function ended() {
    return view.status === STATUS.CONNECTION_FAILED ||
           view.status === STATUS.DISCONNECTED;
  }

  // Whether the call can still be hung up: also while only its sound is
  // lost, since the call itself is up.
  function live() {
    return !left && (!ended() || view.audioLost) && !view.hangUpDone;
  }

  function render() {
    const status = view.status;
    ui.status.textContent = STATUS_TEXT[status] || "";
    ui.hint.textContent = view.audioLost ? AUDIO_LOST_HINT :
        ended() && !view.reconnectable ?
        "Go back to the chat to call again." : STATUS_HINT[status] || "";
    ui.root.dataset.status = String(status);
    const inCall = live() && !ended() && status !== STATUS.CONNECTING;
    // The microphone switch acts once the call is up.
    ui.mic.hidden = !shown(EXTENSION_MIC);
    ui.mic.disabled = !inCall || view.mic === null || view.busy;
    ui.mic.setAttribute("aria-pressed", String(view.mic === MIC_ON));
    ui.mic.textContent = view.mic === MIC_ON ? "Microphone on" :
        "Microphone off";
    ui.music.hidden = !(view.musicStyle === 1 || view.musicVisible);
    ui.music.disabled = !live();
    ui.music.setAttribute("aria-pressed", String(view.musicOn));
    ui.music.textContent = view.musicOn ? "Music on" : "Music off";
    ui.hangUp.hidden = !shown(EXTENSION_HANG_UP);
    ui.hangUp.disabled = !live() || !models.hangUp;
    // Only while the assistant speaks. The page never pauses the call's
    // audio, so there is no paused call to resume from here.
    ui.interrupt.hidden = !(view.clickEnable && live() &&
                            (status === STATUS.REPLYING ||
                             status === STATUS.REPLYING_TOO));
    ui.reconnect.hidden = !(ended() && view.reconnectable &&
                            !view.hangUpDone && !left &&
                            view.alert !== ALERT_TIMEOUT);
    ui.reconnect.disabled = view.busy;
    ui.alert.hidden = view.alert !== ALERT_TIMEOUT || left;
    ui.alertContinue.disabled = view.busy;
    renderTone(inCall);
    renderCamera(inCall);
    if (debugUi) {
      debugUi.toggle.disabled = !models.debug;
      debugUi.toggle.setAttribute("aria-expanded", String(view.debugOpen));
      debugUi.panel.hidden = !view.debugOpen;
      ui.root.classList.toggle("debug-open", view.debugOpen);
    }
  }

  // --- The camera --------------------------------------------------------

  // The camera's button (only with a camera, the words without one), the
  // camera's states while it is on, and the guide once the call connects.
  function renderCamera(inCall) {
    // An ended call forgets a press that waited for its connection.
    if (!live()) camera.armed = false;
    const known = camera.device !== null;
    const present = known && camera.device !== "";
    const connecting = view.status === STATUS.CONNECTING;
    ui.camera.hidden = !present || !live() || !models.video;
    // Not disabled while an OpenVideo is on its way (the press is ignored
    // then): the button keeps the keyboard.
    ui.camera.disabled = !(inCall || connecting);
    const waiting = camera.armed && !camera.on;
    ui.camera.setAttribute("aria-pressed", String(camera.on || waiting));
    ui.camera.textContent = camera.on ? "Camera on" :
        waiting ? "Camera on once connected" : "Camera off";
    ui.cameraNone.hidden = !(known && !present && live());
    const shown = present && live() && (camera.on || camera.loading);
    ui.cameraPanel.hidden = !shown;
    ui.root.classList.toggle("camera-shown", shown);
    ui.cameraName.textContent = camera.device || "";
    ui.cameraFacing.textContent = camera.mirror ?
        "Front camera, shown mirrored" : "Rear camera";
    ui.cameraFrame.classList.toggle("mirrored", camera.mirror);
    ui.cameraPanel.setAttribute("aria-busy", String(camera.loading));
    ui.cameraSwitch.hidden = camera.single || !models.preview;
    // Busy while a switch is on its way (a press is ignored then), yet not
    // disabled: the button keeps the keyboard.
    ui.cameraSwitch.disabled = !inCall;
    ui.cameraSwitch.setAttribute("aria-disabled", String(camera.loading));
    ui.cameraNote.textContent = camera.loading ? "Switching camera\u2026" :
        camera.single ? "This computer has no other camera." :
        "The assistant sees this camera. Its picture is not shown here.";
    if (camera.on) camera.guideDone = true;
    const guide = present && inCall && camera.guide && !camera.guideDone &&
        !camera.armed;
    if (guide && !camera.guideShown) {
      camera.guideShown = true;
      pageState("camera_guide", "shown");
      send(models.video, "ReportVideoGreetingGuide", {}, "camera guide");
    }
    ui.cameraGuide.hidden = !guide;
  }

  // Turns the camera on or off (the view model switches it by what the
  // call says now).
  function openVideo() {
    camera.armed = false;
    camera.busy = true;
    render();
    send(models.video, "OpenVideo", {scene: SCENE_CAMERA_BUTTON}, "camera")
        .finally(() => {
          camera.busy = false;
          render();
        });
  }

  // The automatic start: the view model asks for it when the call
  // connects, which the page takes only after the user pressed the camera
  // button for it.
  function onAutoOpen(value) {
    const before = camera.autoAsk;
    camera.autoAsk = value;
    if (before === undefined || before === value) return;
    if (camera.armed && live() && !camera.on && !camera.busy) {
      pageState("camera_auto", "opened");
      openVideo();
    } else {
      pageState("camera_auto", "ignored");
    }
  }

  // The camera the call uses now, as "kCall" says; null when it does not.
  function cameraInUse() {
    return call(CallBizModel, CallBizModel.sync.GetCameraId, {}).then(
        (answer) => answer && typeof answer.id === "string" ? answer.id : null,
        (e) => {
          fail("camera id", e);
          return null;
        });
  }

  // The other camera. A switch the call takes selects it at once (and
  // shows `loading` until its picture runs); one it refuses (no other
  // camera) changes nothing, and the page says so. The press only hands
  // the action over: the library answers the calls around it in their
  // order, so the camera in use after it tells which it was.
  async function switchCamera() {
    if (!models.preview || camera.loading || !live()) return;
    pageState("camera_switch", "pressed");
    const press = ++camera.switchClick;
    const before = await cameraInUse();
    await send(models.preview, "ClickSwitchCamera", {}, "switch camera");
    const after = await cameraInUse();
    if (press !== camera.switchClick || left) return;
    if (before !== null && after === before) {
      camera.single = true;
      pageState("camera_switch", "refused");
      render();
      if (!ui.camera.hidden) ui.camera.focus();
    }
  }

  // --- The voice ---------------------------------------------------------

  // The tone name's button, and the list while it is open. A call that
  // ended takes its list with it.
  function renderTone(inCall) {
    ui.tone.hidden = !view.toneVisible || !live();
    ui.tone.disabled = !inCall;
    const name = view.toneName;
    ui.toneName.textContent = name || "Choose";
    ui.tone.setAttribute("aria-label",
                         name ? "Voice: " + name : "Voice: choose one");
    ui.tone.classList.toggle("open", view.toneArrowUp);
    ui.toneArrow.textContent = view.toneArrowUp ? "\u25b4" : "\u25be";
    ui.tone.setAttribute("aria-expanded", String(tones.open));
    if (tones.open && !live()) closeTones("ended");
    ui.tones.hidden = !tones.open || left;
  }

  function toneKey(tone) {
    return {tone_id: typeof tone.tone_id === "string" ? tone.tone_id : "",
            source: Number(numberValue(tone.source)) || 0};
  }

  function sameTone(a, b) {
    return !!a && !!b && a.tone_id === b.tone_id &&
        Number(numberValue(a.source)) === Number(numberValue(b.source));
  }

  // What the list says above its rows.
  function tonesStatus() {
    if (tones.list === null) return "Loading the voices\u2026";
    if (tones.list.length === 0) {
      return "This call offers no voices to choose from.";
    }
    if (tones.picked) {
      const now = tones.current && sameTone(tones.current, tones.picked);
      const name = now && typeof tones.current.tone_name === "string" ?
          tones.current.tone_name : "";
      return (name ? "The assistant speaks as " + name + " now. " : "") +
          "The call waits while this list is open: close it to go on.";
    }
    return "Pick the voice the assistant speaks in.";
  }

  // The rows, made again whenever the list changes; the row that had the
  // keyboard keeps it.
  function renderToneList() {
    ui.tonesStatus.textContent = tonesStatus();
    const focused = document.activeElement &&
        ui.toneList.contains(document.activeElement) ?
        document.activeElement.dataset.key : null;
    const rows = (tones.list || []).map((tone) => {
      const key = toneKey(tone);
      const id = key.tone_id + "/" + key.source;
      const checked = tone.is_checked === true;
      const row = el("button", {
        type: "button", class: "call-tone-row", "data-key": id,
        "aria-pressed": String(checked),
      }, [
        el("span", {class: "call-tone-check", "aria-hidden": "true",
                    text: checked ? "\u2713" : ""}),
        el("span", {class: "call-tone-row-name",
                    text: typeof tone.tone_name === "string" &&
                          tone.tone_name ? tone.tone_name : key.tone_id}),
      ]);
      row.classList.toggle("animate", tone.show_animation === true);
      row.addEventListener("click", () => pickTone(key, checked));
      const item = el("li", {class: "call-tone-item"}, [row]);
      item.classList.toggle("separated", tone.show_separator_line !== false);
      return item;
    });
    ui.toneList.replaceChildren(...rows);
    if (focused) {
      const again = ui.toneList.querySelector(
          "[data-key=\"" + CSS.escape(focused) + "\"]");
      if (again) again.focus();
    }
  }

  async function openTones() {
    if (tones.open || left || !live()) return;
    tones.open = true;
    tones.list = null;
    tones.current = null;
    tones.picked = null;
    const generation = ++tones.generation;
    pageState("tones", "open");
    renderToneList();
    render();
    ui.tonesClose.focus();
    send(models.toneName, "Click", {}, "tone name");
    const current = () => generation === tones.generation && !left;
    let model = null;
    try {
      // Made, the selector is open for the library too (the arrow turns).
      model = await createViewModel(CallToneSelectorViewModel);
      if (!current()) {
        release(model);
        return;
      }
      tones.model = model;
      const name = nameOf(CallToneSelectorViewModel);
      await Promise.all([
        follow(model, name, "tone_list", (value) => {
          if (!current()) return;
          tones.list = value && Array.isArray(value.tone_list) ?
              value.tone_list : [];
          const first = tones.list.length > 0 &&
              !ui.toneList.querySelector(".call-tone-row");
          renderToneList();
          // The keyboard goes to the voice in use once the rows show.
          if (first && document.activeElement === ui.tonesClose) {
            const row = ui.toneList.querySelector(
                ".call-tone-row[aria-pressed=\"true\"]") ||
                ui.toneList.querySelector(".call-tone-row");
            if (row) row.focus();
          }
        }),
        follow(model, name, "current_tone", (value) => {
          if (!current()) return;
          tones.current = value && typeof value === "object" ? value : null;
          renderToneList();
        }),
      ]);
    } catch (e) {
      fail("voices", e);
      if (!current()) return;
      tones.list = [];
      renderToneList();
      ui.tonesStatus.textContent = "The voices could not be shown.";
    }
  }

  // A press on a voice: the one in use is left as it is (picking it again
  // would only hold the call's sound).
  function pickTone(key, checked) {
    if (!tones.model || checked) return;
    tones.picked = key;
    pageState("tone_pick", key.tone_id);
    renderToneList();
    send(tones.model, "SelectTone", {tone_key: key}, "select tone");
  }

  // Closes the list: the view model hears Dispose (the call's sound comes
  // back) and goes.
  function closeTones(how) {
    if (!tones.open) return;
    tones.open = false;
    ++tones.generation;
    const model = tones.model;
    tones.model = null;
    tones.list = null;
    pageState("tones", "closed");
    if (model) {
      send(model, "Dispose", {}, "close voices").finally(() => release(model));
    }
    ui.tones.hidden = true;
    ui.tone.setAttribute("aria-expanded", "false");
    if (how !== "ended" && !left) ui.tone.focus();
  }

  function fail(what, e) {
    logLine("call action " + what + " failed: " +
            (e && e.message ? e.message : String(e)));
  }

  function send(model, action, params, what) {
    if (!model) return Promise.resolve();
    return act(model, action, params).catch((e) => fail(what || action, e));
  }

  // --- What the view models say ------------------------------------------

  function follow(model, name, state, onValue) {
    const logged = (LOGGED_AS[name] || {})[state];
    return observe(model, state, (value) => {
      if (left) return;
      noteState(name, state, logged ? logged(value) : value);
      onValue(value);
      render();
    });
  }

  async function make(vm, name, states) {
    if (left) return null;
    const model = await createViewModel(vm);
    // Left meanwhile: leave() has released the others and never sees this
    // one, which would otherwise outlive the call (the main view model
    // with the call's context).
    if (left) {
      release(model);
      return null;
    }
    models[name] = model;
    await Promise.all(Object.entries(states).map(
        ([state, onValue]) => follow(model, nameOf(vm), state, onValue)));
    return model;
  }

  function nameOf(vm) {
    for (const [name, value] of Object.entries(VIEW_MODELS)) {
      if (value === vm) return name;
    }
    return String(vm.type);
  }

  const VIEW_MODELS = {
    CallMainViewModel, CallBgmViewModel, CallToolBarViewModel,
    CallMicViewModel, CallHangUpViewModel, CallStatusViewModel,
    CallFloatBallAnimationViewModel, CallTimeoutLogicViewModel,
    CallDebugViewModel, CallToneNameViewModel, CallToneSelectorViewModel,
    CallVideoViewModel, CallVideoPreviewViewModel,
  };

  function showBall(value) {
    const animation = BALL_CLASS[numberValue(value)] || "idle";
    ui.ball.className = "call-ball " + animation;
  }

  function showPulse(value) {
    const pulse = Math.max(0, Math.min(100, Number(numberValue(value)) || 0));
    ui.ball.style.setProperty("--pulse", String(pulse / 100));
  }

  function onToastKey(value) {
    const key = Number(numberValue(value));
    if (key) toast(TOAST_TEXT[key] || "Something went wrong in the call.");
  }

  function onToastContent(value) {
    if (typeof value === "string" && value) toast(value);
  }

  function onHangUpEnable(value) {
    if (value !== true) return;
    view.hangUpDone = true;
    // The call is over (hung up, stopped, or asked to leave): back to the
    // chat.
    leave();
  }

  // Whether the shell is a debug build; any doubt is no.
  async function isDebugBuild() {
    try {
      const info = await invoke("get_app_info", {});
      return !!info && info.debug_build === true;
    } catch (e) {
      return false;
    }
  }

  // The developer panel and the debug view model behind it.
  async function startDebug() {
    debugUi = buildDebugPanel();
    ui.card.appendChild(debugUi.toggle);
    ui.root.insertBefore(debugUi.panel, ui.toast);
    debugUi.toggle.addEventListener("click", () => {
      pageState("debug", "pressed");
      send(models.debug, "ClickDebug", {}, "debug");
    });
    for (const {key, action} of DEBUG_SETTINGS) {
      debugUi.forms[key].addEventListener("submit", (event) => {
        event.preventDefault();
        pageState("debug_" + key, "pressed");
        send(models.debug, action,
             {[key]: debugUi.fields[key].value.trim()}, "debug " + key);
      });
    }
    render();
    const show = (key, text) => {
      debugUi.values[key].textContent = text || "—";
      debugUi.values[key].classList.toggle("call-debug-unset", !text);
    };
    const setting = (key) => (value) => {
      const text = typeof value === "string" ? value : "";
      show(key, text);
      // A field that is being edited keeps what the developer types.
      if (document.activeElement !== debugUi.fields[key]) {
        debugUi.fields[key].value = text;
      }
    };
    await make(CallDebugViewModel, "debug", {
      send: (value) => show("send", messageText(value)),
      recv: (value) => show("recv", messageText(value)),
      call_mode: setting("call_mode"),
      scene_type: setting("scene_type"),
      voice_interrupt: (value) => {
        show("voice_interrupt", value === true ? "On" : "Off");
      },
      ip: setting("ip"),
      debug_enable: (value) => {
        const opened = value === true && !view.debugOpen;
        view.debugOpen = value === true;
        // In a low window the panel opens below the fold.
        if (opened) {
          requestAnimationFrame(() => {
            if (!view.debugOpen) return;
            debugUi.panel.scrollIntoView({block: "nearest"});
          });
        }
      },
    });
  }

  // A "kCall" event the page follows, `name` its name in the tables.
  function onCallEvent(name, event, payload) {
    if (left) return;
    const data = payload && payload.data;
    const line = {event: name, id: event, t: now()};
    // Numbers only: an event's texts may be the server's.
    for (const key of ["status", "type", "code", "on"]) {
      if (data && typeof data === "object" && key in data &&
          typeof data[key] !== "string") {
        line[key] = numberValue(data[key]);
      }
    }
    logLine("call-event " + JSON.stringify(line));
    // The call is connected, or the voice service greeted it and this page
    // holds its start: the conversation starts now, once per connection.
    // The greeting can come before the call's receiving stream is bound
    // and be lost, so the connection alone starts it too.
    if (name === "StartCallIntercepted" ||
        (name === "CallStatusChanged" && line.status === CONNECTED)) {
      startTalking();
    } else if (name === "CallStatusChanged" && line.status === ENDED) {
      // Only a call that ended is a new connection the next time: the
      // status drops back for a moment while the call's audio settles, and
      // a second start there would cut the greeting short.
      talking = false;
    }
  }

  async function start() {
    const debugBuild = isDebugBuild();
    await make(CallToolBarViewModel, "toolBar", {
      extension_info: (value) => {
        const list = value && Array.isArray(value.extension_info) ?
            value.extension_info : [];
        view.extensions = list;
      },
    });
    await make(CallStatusViewModel, "status", {
      state: (value) => {
        view.status = Number(numberValue(value));
        if (view.status !== STATUS.CONNECTING && !ended()) {
          view.connected = true;
        }
        view.reconnectable = false;
        view.audioLost = false;
        if (ended()) {
          call(CallBizModel, CallBizModel.sync.CallError, {}).then((error) => {
            const code = error ? Number(error.code) : 0;
            view.reconnectable = ended() && code === ERROR_SERVER;
            view.audioLost = ended() && code === ERROR_AUDIO_LOST;
            pageState("ended", view.audioLost ? "audio_lost" :
                view.reconnectable ? "reconnectable" : "over");
            render();
          }, (e) => fail("call error", e));
        }
      },
      click_enable: (value) => { view.clickEnable = value === true; },
      mic_ani_enable: (value) => {
        ui.root.classList.toggle("speaking", value === true);
      },
    });
    await make(CallFloatBallAnimationViewModel, "ball", {
      state: showBall,
      pulse_param: showPulse,
      visible: (value) => { ui.ballFrame.hidden = value === false; },
    });
    await make(CallMicViewModel, "mic", {
      state: (value) => { view.mic = Number(numberValue(value)); },
    });
    await make(CallBgmViewModel, "music", {
      style: (value) => { view.musicStyle = Number(numberValue(value)); },
      is_music_on: (value) => { view.musicOn = value === true; },
      is_visible: (value) => { view.musicVisible = value === true; },
    });
    await make(CallHangUpViewModel, "hangUp", {
      haung_up_enable: onHangUpEnable,
    });
    await make(CallTimeoutLogicViewModel, "timeout", {
      show_timeout_alert_info: (value) => {
        view.alert = value && typeof value === "object" ?
            Number(numberValue(value.type)) : 0;
        if (view.alert === ALERT_TIMEOUT) ui.alertContinue.focus();
      },
    });
    // The voice's name; a call goes on without it.
    try {
      await make(CallToneNameViewModel, "toneName", {
        ui_data: (value) => {
          view.toneName = value && typeof value.tone_name === "string" ?
              value.tone_name : "";
        },
        is_visible: (value) => { view.toneVisible = value === true; },
        is_arrow_points_up: (value) => { view.toneArrowUp = value === true; },
      });
      if (models.toneName) {
        await act(models.toneName, "SetAgentID", {agent_id: agentId});
      }
    } catch (e) {
      fail("tone name", e);
    }
    // The camera; a call goes on without it (and then shows no camera
    // button).
    try {
      await make(CallVideoViewModel, "video", {
        video_enable: (value) => { camera.on = value === true; },
        guide_if_needed: (value) => { camera.guide = value === true; },
        check_permission_for_auto_open_state: (value) => {
          onAutoOpen(value === true);
        },
      });
      await make(CallVideoPreviewViewModel, "preview", {
        device_id: (value) => {
          camera.device = typeof value === "string" ? value : "";
        },
        mirror: (value) => { camera.mirror = value === true; },
        // Logged only: this system has no flash light to show.
        flashlight_visible: () => {},
        flashlight_enable: () => {},
        video_enable: () => {},
        guide_if_needed: () => {},
        loading: (value) => {
          camera.loading = value === true;
          if (camera.loading) camera.single = false;
        },
      });
    } catch (e) {
      fail("camera", e);
    }
    // Before the call starts, so that its first messages are seen.
    if (await debugBuild && !left) await startDebug();
    for (const name of FOLLOWED_EVENTS) {
      if (left) break;
      const event = CallBizModel.event[name];
      try {
        const subscription = await subscribe(
            CallBizModel, event,
            (payload) => onCallEvent(name, event, payload));
        // Left meanwhile: leave() has ended the others.
        if (left) subscription.unsubscribe().catch(() => {});
        else subscriptions.push(subscription);
      } catch (e) {
        fail("follow " + name, e);
      }
    }
    // The main view model last: its toasts and the call need the others
    // listening.
    await make(CallMainViewModel, "main", {
      toast_key: onToastKey,
      toast_content: onToastContent,
      call_base_info: () => {},
    });
    if (left) return;
    render();
    await act(models.main, "InitContext",
              {peer_url: "", model_path: "", sa_ip: ""});
    await act(models.main, "Connect", {params: {
      session_id: conversationId || "",
      agent_id: agentId,
      voice_share: 0,
      is_temporary: 0,
      voice_interrupt: "1",
      route_env: "",
      project_id: "",
      cms_id: "",
      // The call controller waits for the voice channel's join itself, and
      // gives up after its time-out with a reconnect offered; the model's
      // own wait has no end, so a channel that never joins would leave the
      // call connecting for good.
      reconnect_if_not_join: false,
      report_data: {enter_type: 1, widget_id: "", preview_page: "chat"},
    }});
    pageState("connect", "sent");
  }

  // The start of the call's conversation, on the call's control stream.
  let talking = false;
  function startTalking() {
    if (talking) return;
    talking = true;
    const message = {
      intent: "startCall",
      data: {bgmOption: 0, needgreeting: 1, timestamp: Date.now()},
    };
    call(CallBizModel, CallBizModel.sync.SendMessage,
         {data: JSON.stringify(message)})
        .then((sent) => {
          pageState("start_call", sent === false ? "refused" : "sent");
        }, (e) => fail("start call", e));
  }

  // --- What the user does ----------------------------------------------------

  // Hangs up through the hang-up view model, whose haung_up_enable turning
  // true takes the layer away (onHangUpEnable). The view model goes on as
  // if the call's disconnect had worked when it did not (no call media
  // service to end it): the state then never turns, and a person would be
  // held in the layer. A person can always leave: when the state has not
  // turned a while after the press, or the press never reached the view
  // model, the layer goes all the same and the chat says why.
  function hangUp(kind) {
    if (!models.hangUp || view.hangUpDone) return leave();
    if (hangUpTimer) return Promise.resolve();
    hangUpTimer = setTimeout(() => {
      pageState("hang_up", "unanswered");
      leave(HANG_UP_FAILED_TEXT);
    }, HANG_UP_WAIT_MS);
    return act(models.hangUp, "HangUp", {type: kind}).catch((e) => {
      fail("hang up", e);
      pageState("hang_up", "refused");
      leave(HANG_UP_FAILED_TEXT);
    });
  }

  ui.hangUp.addEventListener("click", () => {
    pageState("hang_up", "pressed");
    hangUp(HANG_UP_BUTTON);
  });
  ui.leave.addEventListener("click", () => {
    pageState("leave", "pressed");
    if (live()) hangUp(HANG_UP_LEAVE);
    else leave();
  });
  ui.mic.addEventListener("click", () => {
    pageState("mic", "pressed");
    send(models.mic, "ClickMicButton", {audio_interruption: false},
         "microphone");
  });
  ui.music.addEventListener("click", () => {
    pageState("music", "pressed");
    send(models.music, "SwitchMode", {}, "music");
  });
  ui.interrupt.addEventListener("click", () => {
    pageState("interrupt", "pressed");
    send(models.status, "Click", {}, "interrupt");
  });
  ui.reconnect.addEventListener("click", () => {
    pageState("reconnect", "pressed");
    view.busy = true;
    render();
    send(models.main, "ClickReConnect", {}, "reconnect").finally(() => {
      view.busy = false;
      render();
    });
  });
  ui.alertContinue.addEventListener("click", () => {
    pageState("continue", "pressed");
    view.alert = 0;
    render();
    send(models.timeout, "ContinueCall", {}, "continue");
  });
  ui.alertLeave.addEventListener("click", () => {
    pageState("exit", "pressed");
    send(models.timeout, "ExitCall", {}, "exit").finally(() => leave());
  });
  ui.camera.addEventListener("click", () => {
    pageState("camera", "pressed");
    if (!live() || camera.busy) return;
    // Before the connection the camera cannot open yet: the press asks
    // for it to open once the call connects, and a second press takes
    // that back.
    if (view.status === STATUS.CONNECTING && !camera.on) {
      camera.armed = !camera.armed;
      pageState("camera", camera.armed ? "armed" : "disarmed");
      if (camera.armed) {
        send(models.video, "MarkAutoOpenFlag", {}, "camera once connected");
      }
      render();
      return;
    }
    openVideo();
  });
  ui.cameraSwitch.addEventListener("click", () => {
    switchCamera().catch((e) => fail("switch camera", e));
  });
  ui.tone.addEventListener("click", () => {
    pageState("tone", "pressed");
    if (tones.open) closeTones("button");
    else openTones();
  });
  ui.tonesClose.addEventListener("click", () => closeTones("button"));
  // A press beside the list's card closes it.
  ui.tones.addEventListener("click", (event) => {
    if (event.target === ui.tones) closeTones("outside");
  });
  ui.root.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      // The list first: Escape closes it and leaves the call as it is.
      if (tones.open) closeTones("escape");
      else ui.leave.click();
    }
  });

  // `note`, when given, is what the chat says once the layer has gone.
  function leave(note) {
    if (left) return Promise.resolve();
    left = true;
    for (const [target, name] of VISIBILITY_EVENTS) {
      target.removeEventListener(name, followVisibility);
    }
    clearTimeout(toastTimer);
    clearTimeout(hangUpTimer);
    pageState("view", "left");
    // An open list of voices goes with the call; its release gives the
    // call's sound back.
    const selector = tones.model;
    tones.model = null;
    tones.open = false;
    ++tones.generation;
    const done = Promise.all([
      ...subscriptions.map((s) => s.unsubscribe().catch(() => {})),
      ...(selector ? [release(selector)] : []),
      // The main view model last: its release ends the call's context.
      ...Object.entries(models).filter(([name]) => name !== "main")
          .map(([, model]) => release(model)),
    ]).then(() => release(models.main));
    ui.root.remove();
    if (note) showNote(host, note);
    if (onLeave) onLeave(note || "");
    return done;
  }

  host.appendChild(ui.root);
  followVisibility();
  render();
  ui.leave.focus();
  pageState("view", "open");
  start().catch((e) => {
    fail("start", e);
    if (left) return;
    view.status = STATUS.CONNECTION_FAILED;
    render();
    ui.hint.textContent = "The call could not be started: " +
        (e && e.message ? e.message : String(e));
  });
  return {leave: leave, element: ui.root};
}

// On a page of its own (call.html?agent=ID&conversation=ID): leaving goes
// to the chat.
if (shell && document.body && document.body.dataset.page === "call") {
  window.followThemeSetting(shell);
  const query = new URLSearchParams(location.search);
  const agent = query.get("agent") || "";
  const conversation = query.get("conversation") || "";
  const host = document.getElementById("call-host");
  if (!SAFE_ID.test(agent) || (conversation && !SAFE_ID.test(conversation))) {
    host.textContent = "This call has no assistant to call.";
  } else {
    openCall({
      host: host, agentId: agent, conversationId: conversation,
      // A note about the call is read first.
      onLeave: (note) => {
        setTimeout(() => {
          location.href = "chat.html";
        }, note ? NOTE_MS : 0);
      },
    });
  }
}
