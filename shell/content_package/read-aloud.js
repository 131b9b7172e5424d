// Reading an answer aloud, for every page that shows answers (the chat
// transcript, the photo answer). One control per answer: "Read aloud"
// starts it, the same button pauses ("Pause") while it loads or plays and
// resumes ("Resume") when paused; "Stop" ends it; a speed list changes its
// pace. The playing itself is the library's audio player view model (one
// per answer, made at its first press, so that an answer nobody listens to
// holds none); what the control shows follows that view model's states
// alone: a second answer's play pauses the first, and the first's control
// shows it. A failure shows as a line in words beside the control.
//
// readAloud(options) builds the control; `options` says
//   agentId          the agent whose answer it is;
//   conversationId() the answer's conversation;
//   messageId()      the answer's row id in the chat list;
//   contentIndex()   which of the answer's versions is shown (0 when one);
//   onModel(model)   (optional) the view model once made, for a page that
//                    lets its models go together;
//   onLayout()       (optional) after the control changed its size.
// It answers {element, show(), stop(), dispose()}: element goes where the
// page wants it, show() makes it visible (an answer's control shows once
// the answer is finished), stop() ends the reading (an answer taken off the
// screen), dispose() lets the view model go, which stops what it plays.
//
// For whoever reads the application's log (and the read-aloud end-to-end
// test): every state the control learns is written as one line
// "read-aloud-state {"msg", "state", "value", "t"}" and every press as
// "read-aloud-press {"msg", "control", "t"}", msg the id the answer is
// played by, t in milliseconds of the page's clock. Neither ever holds the
// answer's words.
import {
  AudioViewModel,
  ChatTypeModel,
  methodId,
  numberValue,
} from "./model-ids.js";
import {act, call, createViewModel, invoke, observe, release} from "./bridge.js";

// The player's status (the view model's `status`).
const IDLE = 0;
const LOADING = 1;
const PLAYING = 2;
const PAUSED = 3;
// 4, completed, is followed by idle once the model has let the session go:
// both show "Read aloud" again.
const FAILED = 5;
// Its error classes (`error_code`) that a person is told of. A stop never
// fails and a voice the user did not choose falls back to the service's
// own, so neither is shown.
const ERROR_PLAY = 1;
const ERROR_PAUSE = 2;
const ERROR_RESUME = 4;
const ERROR_SPEED = 5;
const ERROR_NO_DEVICE = 7;
const FAILURE_TEXT = {
  no_device: "No sound output device",
  not_read: "This answer could not be read aloud",
  not_paused: "The reading could not be paused",
  not_resumed: "The reading could not be resumed",
  not_sped: "The reading speed could not be changed",
};
const STATUS_TEXT = {
  [LOADING]: "Loading\u2026",
  [PLAYING]: "Reading aloud",
  [PAUSED]: "Paused",
};
const LOG_LOCATION = "read-aloud";

function now() {
  return Math.round(performance.timeOrigin + performance.now());
}

function logLine(message) {
  invoke("log", {level: 4, location: LOG_LOCATION, message: message})
      .catch(() => {});
}

// "1.25×": a rate as a person reads it.
function speedLabel(speed) {
  return String(Math.round(speed * 100) / 100) + "\u00d7";
}

function numberOf(value) {
  const n = Number(numberValue(value));
  return Number.isFinite(n) ? n : 0;
}

// The id the service knows the answer by: the chat list's rows carry the
// library's own id, the service answered under its own, which the chat
// model keeps with the message. An answer that never reached the service
// has none; its own id is tried then, and the library says it failed.
function serviceMessageId(conversationId, rowId) {
  const params = {conversation_id: conversationId, msg_id: rowId};
  let method;
  try {
    method = methodId(ChatTypeModel, "GetConversationMessage", params);
  } catch (e) {
    return Promise.resolve(rowId);
  }
  return call(ChatTypeModel, method, params).then((answer) => {
    const message = answer && (answer.message || answer);
    const id = message && message.server_id;
    return typeof id === "string" && id ? id : rowId;
  }, () => rowId);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

export function readAloud(options) {
  const group = el("span", "read-aloud");
  group.setAttribute("role", "group");
  group.setAttribute("aria-label", "Read this answer aloud");
  group.hidden = true;
  const play = el("button", "read-aloud-play");
  play.type = "button";
  const playMark = el("span", "read-aloud-mark");
  playMark.setAttribute("aria-hidden", "true");
  const playText = el("span", "read-aloud-label", "Read aloud");
  play.append(playMark, playText);
  const stop = el("button", "read-aloud-stop", "Stop");
  stop.type = "button";
  stop.setAttribute("aria-label", "Stop reading");
  stop.title = "Stop reading this answer aloud";
  stop.hidden = true;
  const speeds = el("select", "read-aloud-speed");
  speeds.setAttribute("aria-label", "Reading speed");
  speeds.title = "How fast the answer is read";
  speeds.hidden = true;
  // What it does now, and the failure line, heard as they change.
  const said = el("span", "read-aloud-status");
  said.setAttribute("role", "status");
  const indicator = el("span", "read-aloud-indicator");
  indicator.setAttribute("aria-hidden", "true");
  indicator.append(el("span"), el("span"), el("span"));
  const saidText = el("span", "read-aloud-said");
  said.append(indicator, saidText);
  group.append(play, stop, speeds, said);

  const state = {status: IDLE, error: 0, speed: 1, speeds: []};
  let model = null;
  let making = null;
  let disposed = false;
  let msg = "";
  // A failure stays shown until the next press; `failure` is its key.
  let failure = "";
  // What the last press asked, so that an error class is read against it.
  let asked = "";
  // The first press waits for the answer's id and its view model: a second
  // press then would toggle what the first has not started yet.
  let starting = false;
  // What the log last heard; a control that was never pressed has nothing
  // to tell it.
  let shownControl = "play";
  let shownFailure = "";

  const logState = (name, value) => {
    logLine("read-aloud-state " + JSON.stringify(
        {msg: msg, state: name, value: value === undefined ? null : value,
         t: now()}));
  };
  const logPress = (control, at) => {
    logLine("read-aloud-press " + JSON.stringify(
        {msg: msg, control: control, t: at}));
  };

  function active() {
    return state.status === LOADING || state.status === PLAYING ||
           state.status === PAUSED;
  }

  function render() {
    const status = state.status;
    const control = status === LOADING || status === PLAYING ? "pause" :
        status === PAUSED ? "resume" : "play";
    playText.textContent = control === "pause" ? "Pause" :
        control === "resume" ? "Resume" : "Read aloud";
    play.title = control === "pause" ? "Pause reading this answer" :
        control === "resume" ? "Go on reading this answer" :
        "Read this answer aloud";
    play.dataset.control = control;
    group.dataset.status = String(status);
    // Stop goes with what it stopped; the keyboard stays on the control.
    if (!active() && document.activeElement === stop) play.focus();
    stop.hidden = !active();
    speeds.hidden = state.speeds.length === 0;
    const failing = failure ? FAILURE_TEXT[failure] : "";
    said.classList.toggle("failed", !!failing);
    saidText.textContent = failing || STATUS_TEXT[status] || "";
    if (control !== shownControl) {
      shownControl = control;
      logState("control", control);
    }
    if (failure !== shownFailure) {
      shownFailure = failure;
      logState("failure", failure);
    }
    if (options.onLayout) options.onLayout();
  }

  // The failure an error class means after the press `asked`; none for
  // the classes a person has nothing to do about.
  function failureOf(error) {
    if (error === ERROR_NO_DEVICE) return "no_device";
    if (error === ERROR_PLAY) return "not_read";
    if (error === ERROR_PAUSE && asked === "pause") return "not_paused";
    if (error === ERROR_RESUME && asked === "resume") return "not_resumed";
    if (error === ERROR_SPEED && asked === "speed" && active()) {
      return "not_sped";
    }
    return "";
  }

  function showSpeeds() {
    const current = speeds.value;
    speeds.replaceChildren(...state.speeds.map((speed) => {
      const option = el("option", "", speedLabel(speed));
      option.value = String(speed);
      return option;
    }));
    speeds.value = state.speeds.includes(state.speed) ? String(state.speed) :
        current;
  }

  const observers = {
    status: (value) => {
      state.status = numberOf(value);
      logState("status", state.status);
      if (state.status === FAILED) {
        failure = state.error === ERROR_NO_DEVICE ? "no_device" : "not_read";
      } else if (state.status === LOADING || state.status === PLAYING) {
        // Playing again after a failed pause or resume: nothing to tell.
        if (failure === "not_paused" || failure === "not_resumed") failure = "";
      }
      render();
    },
    error_code: (value) => {
      state.error = numberOf(value);
      logState("error_code", state.error);
      const found = failureOf(state.error);
      // A device found missing says so over the general words.
      if (found && (found === "no_device" || failure !== "no_device")) {
        failure = found;
      }
      render();
    },
    speed: (value) => {
      state.speed = numberOf(value) || 1;
      logState("speed", state.speed);
      showSpeeds();
      render();
    },
    speed_list: (value) => {
      const list = (value && value.speed_list) || value;
      state.speeds = (Array.isArray(list) ? list : []).map(numberOf)
          .filter((n) => n > 0);
      logState("speed_list", state.speeds);
      showSpeeds();
      render();
    },
  };

  // The answer's view model, made at the first press and told the agent.
  function player() {
    if (model) return Promise.resolve(model);
    if (!making) {
      making = (async () => {
        const made = await createViewModel(AudioViewModel);
        try {
          await Promise.all(Object.entries(observers).map(
              ([name, onState]) => observe(made, name, (value) => {
                if (!disposed) onState(value);
              })));
          await act(made, "SetAgentId", {agent_id: options.agentId});
        } catch (e) {
          release(made);
          throw e;
        }
        if (disposed) {
          release(made);
          throw new Error("the answer went away");
        }
        model = made;
        if (options.onModel) options.onModel(made);
        return made;
      })();
      making.catch(() => { making = null; });
    }
    return making;
  }

  async function onPlay() {
    if (starting || disposed) return;
    const at = now();
    asked = play.dataset.control;
    failure = "";
    try {
      let vm = model;
      if (!vm) {
        starting = true;
        if (!msg) {
          msg = await serviceMessageId(options.conversationId(),
                                       options.messageId());
        }
        logPress("play", at);
        render();
        vm = await player();
        starting = false;
      } else {
        logPress("play", at);
        render();
      }
      // The same answer again: the view model pauses, resumes or starts
      // anew by its status.
      await act(vm, "Play", {
        conversation_id: options.conversationId(),
        agent_id: options.agentId,
        msg_id: msg,
        index: options.contentIndex ? options.contentIndex() : 0,
        speed: state.speed,
        real_time: false,
        trace_id: "",
        scene_type: "",
      });
    } catch (e) {
      starting = false;
      if (disposed) return;
      failure = "not_read";
      render();
    }
  }

  function onStop() {
    if (!model) return;
    logPress("stop", now());
    asked = "stop";
    act(model, "Stop", {}).catch(() => {});
  }

  function onSpeed() {
    const speed = Number(speeds.value);
    if (!model || !Number.isFinite(speed)) return;
    logPress("speed", now());
    asked = "speed";
    act(model, "UpdatePlaySpeed", {speed: speed}).catch(() => {
      if (active()) {
        failure = "not_sped";
        render();
      }
    });
  }

  play.addEventListener("click", () => { onPlay(); });
  stop.addEventListener("click", onStop);
  speeds.addEventListener("change", onSpeed);
  render();

  return {
    element: group,
    show() {
      if (!group.hidden) return;
      group.hidden = false;
      if (options.onLayout) options.onLayout();
    },
    stop() {
      if (model && active()) act(model, "Stop", {}).catch(() => {});
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      if (model) release(model);
      model = null;
    },
  };
}
