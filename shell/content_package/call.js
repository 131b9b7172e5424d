// A voice call with the assistant: the status line, the ball, the
// microphone and background-music switches, hang-up, toasts and the
// time-out alert. The call is the library's: the page makes the call view
// models (main, background music, tool bar, microphone, hang-up, status,
// float ball, time-out logic and the prompts on offer), starts the call
// with the main view model's InitContext and Connect, and shows what their
// states and the "kCall" events say; every button is an action of one of
// them. Server text (a toast's words, a voice's name, a prompt) is only
// ever set as text.
//
// The chat window shows the call as a layer over its conversation
// (openCall below); call.html shows the same layer on a page of its own.
//
// The layer is built by call-layer.js; the voice's button and list
// (call-voices.js), the camera's button and panel (call-camera.js), the
// developer panel (call-debug-panel.js) and the prompts on offer
// (call-recommend.js) are parts of their own, and the page's log lines are
// call-page-log.js's.
import {
  CallBgmViewModel,
  CallBizModel,
  CallDebugViewModel,
  CallFloatBallAnimationViewModel,
  CallHangUpViewModel,
  CallMainViewModel,
  CallMicViewModel,
  CallRecommendViewModel,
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
import {cameraControls} from "./call-camera.js";
import {
  buildDebugPanel,
  DEBUG_SETTINGS,
  messageText,
} from "./call-debug-panel.js";
import {
  buildLayer,
  el,
  STATUS,
  STATUS_HINT,
  STATUS_TEXT,
  watchBallMotion,
} from "./call-layer.js";
import {LOGGED_AS, logLine, noteState, now} from "./call-page-log.js";
import {recommendList} from "./call-recommend.js";
import {voiceList} from "./call-voices.js";

// The call model's error code of a call the service failed, the only one
// the main view model reconnects.
const ERROR_SERVER = 200;
// The call model's error code of a call whose sound stopped coming through
// while the call itself stayed up (a silent media leg): it listens again
// by itself once the sound is back, and a hang-up still ends it.
const ERROR_AUDIO_LOST = 101;
const AUDIO_LOST_HINT = "The assistant's sound stopped coming through. " +
    "The call goes on by itself as soon as it is back, or hang up to end it.";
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
// Kinds of hang-up, as the page reports them.
// "Back to the chat" while the call is on: a press hangs it up first.
const LEAVE_TEXT = "Back to the chat";
const LEAVE_HANGS_UP_TEXT = "Hang up and go back to the chat";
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
    musicReady: false,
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
  // What the parts of their own (the voices, the camera) work on.
  const page = {
    ui, view, models, render, live, send, follow, nameOf, pageState, fail,
    left: () => left,
  };
  const voices = voiceList(page);
  const recommend = recommendList(page);
  const tones = voices.state;
  const {render: renderTone, open: openTones, close: closeTones} = voices;
  const cameraPart = cameraControls(page);
  const camera = cameraPart.state;
  const {render: renderCamera, openVideo, onAutoOpen, switchCamera} =
      cameraPart;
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
  // lost, since the call itself is up. Not while the time-out alert shows:
  // the time-out has ended the call already (without the disconnect event
  // the hang-up view model waits for), and only the alert's own buttons act.
  function live() {
    return !left && (!ended() || view.audioLost) && !view.hangUpDone &&
           view.alert !== ALERT_TIMEOUT;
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
    // The switches say what a press does; whether the microphone, the
    // camera or the music is on shows in their look (and the microphone's
    // in the status line).
    ui.mic.classList.toggle("on", view.mic === MIC_ON);
    ui.mic.classList.toggle("off", view.mic !== null && view.mic !== MIC_ON);
    ui.mic.textContent = view.mic === MIC_ON ? "Mute microphone" :
        "Unmute microphone";
    ui.music.hidden =
        !view.musicReady || !(view.musicStyle === 1 || view.musicVisible);
    ui.music.disabled = !live();
    ui.music.classList.toggle("on", view.musicOn);
    ui.music.textContent = view.musicOn ? "Turn music off" : "Turn music on";
    // Leaving a live call hangs it up, and the button says so; once the
    // call is over it only leads back.
    ui.leave.textContent = live() ? LEAVE_HANGS_UP_TEXT : LEAVE_TEXT;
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
    recommend.render(inCall);
    if (debugUi) {
      debugUi.toggle.disabled = !models.debug;
      debugUi.toggle.setAttribute("aria-expanded", String(view.debugOpen));
      debugUi.panel.hidden = !view.debugOpen;
      ui.root.classList.toggle("debug-open", view.debugOpen);
    }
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
    CallVideoViewModel, CallVideoPreviewViewModel, CallRecommendViewModel,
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

  // The voice's name, for the agent of the call.
  async function startToneName() {
    const model = await make(CallToneNameViewModel, "toneName", {
      ui_data: (value) => {
        view.toneName = value && typeof value.tone_name === "string" ?
            value.tone_name : "";
      },
      is_visible: (value) => { view.toneVisible = value === true; },
      is_arrow_points_up: (value) => { view.toneArrowUp = value === true; },
    });
    if (model) await act(model, "SetAgentID", {agent_id: agentId});
  }

  // Follows the "kCall" event `name`; a refusal is logged and the call goes
  // on without it.
  async function followEvent(name) {
    if (left) return;
    const event = CallBizModel.event[name];
    try {
      const subscription = await subscribe(
          CallBizModel, event, (payload) => onCallEvent(name, event, payload));
      // Left meanwhile: leave() has ended the others.
      if (left) subscription.unsubscribe().catch(() => {});
      else subscriptions.push(subscription);
    } catch (e) {
      fail("follow " + name, e);
    }
  }

  // Waits for every part of a step, so that none is still being made when
  // the step ends, and then fails with the first refusal: every part that
  // was made is in `models` or `subscriptions`, which leave() releases.
  async function allOf(parts) {
    const settled = await Promise.allSettled(parts);
    const refused = settled.find((result) => result.status === "rejected");
    if (refused) throw refused.reason;
  }

  async function start() {
    const debugBuild = isDebugBuild();
    // Each round trip to the library costs about a frame, so the view
    // models other than the main one and the event subscriptions are all
    // asked for at once: none of them needs another to be there first.
    // They are all in place before the main view model is made and the
    // call starts, which is when their first news can come.
    await allOf([
      make(CallToolBarViewModel, "toolBar", {
        extension_info: (value) => {
          const list = value && Array.isArray(value.extension_info) ?
              value.extension_info : [];
          view.extensions = list;
        },
      }),
      make(CallStatusViewModel, "status", {
        state: (value) => {
          view.status = Number(numberValue(value));
          if (view.status !== STATUS.CONNECTING && !ended()) {
            view.connected = true;
          }
          view.reconnectable = false;
          view.audioLost = false;
          if (ended()) {
            call(CallBizModel, CallBizModel.sync.CallError, {}).then(
                (error) => {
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
      }),
      make(CallFloatBallAnimationViewModel, "ball", {
        state: showBall,
        pulse_param: showPulse,
        visible: (value) => { ui.ballFrame.hidden = value === false; },
      }),
      make(CallMicViewModel, "mic", {
        state: (value) => { view.mic = Number(numberValue(value)); },
      }),
      make(CallBgmViewModel, "music", {
        style: (value) => { view.musicStyle = Number(numberValue(value)); },
        is_music_on: (value) => { view.musicOn = value === true; },
        is_visible: (value) => { view.musicVisible = value === true; },
      }).then((model) =>
        // The switch's first setting where the user never made one: on, as
        // the call plays it (the library counts a setting never stored as
        // on), so that the switch says what the speaker does. Shown once
        // that is settled, so that a press cannot cross it.
        send(model, "InitDefaultValue", {is_muisc_on: true}, "music")
            .then(() => {
              if (left) return;
              view.musicReady = true;
              render();
            })),
      // The prompts to say next; a call goes on without them.
      make(CallRecommendViewModel, "recommend", {
        recommend_list: recommend.onList,
        recommend_visible: recommend.onVisible,
      }).catch((e) => fail("recommend", e)),
      make(CallHangUpViewModel, "hangUp", {
        haung_up_enable: onHangUpEnable,
      }),
      make(CallTimeoutLogicViewModel, "timeout", {
        show_timeout_alert_info: (value) => {
          view.alert = value && typeof value === "object" ?
              Number(numberValue(value.type)) : 0;
          if (view.alert === ALERT_TIMEOUT) ui.alertContinue.focus();
        },
      }),
      // The voice's name; a call goes on without it.
      startToneName().catch((e) => fail("tone name", e)),
      // The camera; a call goes on without it (and then shows no camera
      // button, or no switch without the preview).
      make(CallVideoViewModel, "video", {
        video_enable: (value) => { camera.on = value === true; },
        guide_if_needed: (value) => { camera.guide = value === true; },
        check_permission_for_auto_open_state: (value) => {
          onAutoOpen(value === true);
        },
      }).catch((e) => fail("camera", e)),
      make(CallVideoPreviewViewModel, "preview", {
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
      }).catch((e) => fail("camera preview", e)),
      // Before the call starts, so that its first messages are seen.
      debugBuild.then((debug) => debug && !left ? startDebug() : null),
      ...FOLLOWED_EVENTS.map(followEvent),
    ]);
    if (left) return;
    // The main view model last: its toasts and the call need the others
    // listening.
    await make(CallMainViewModel, "main", {
      toast_key: onToastKey,
      toast_content: onToastContent,
      call_base_info: () => {},
    });
    if (left) return;
    render();
    // Both at once: the shell hands a view model's actions to the library
    // in the order they were sent, so the context is set up before the
    // connect runs; and the two are refused or taken alike.
    const context = act(models.main, "InitContext",
                        {peer_url: "", model_path: "", sa_ip: ""});
    const connect = act(models.main, "Connect", {params: {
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
    await allOf([context, connect]);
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

  watchBallMotion(ui.ball, (value) => {
    if (!left) pageState("ball_motion", value);
  });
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
