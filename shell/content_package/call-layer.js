// The call's layer as it is built, once per call: the card with its
// status line, the ball, the camera's panel, the call's controls and
// tool bar, the list of voices, the toast and the time-out alert. What
// they show is set by call.js and the panels' modules; the status
// line's texts are here, as the layer opens with them.

// The status line's values (the status view model's `state`).
export const STATUS = {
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

export const STATUS_TEXT = {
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

// What the line says under the status, when anything.
export const STATUS_HINT = {
  [STATUS.CONNECTING]: "Reaching the assistant's voice service.",
  [STATUS.LISTENING]: "Speak; the assistant answers when you pause.",
  [STATUS.REPLYING]: "Speak or press Interrupt to cut the answer short.",
  [STATUS.REPLYING_TOO]: "Speak or press Interrupt to cut the answer short.",
  [STATUS.MIC_OFF]: "The assistant does not hear you. Turn the microphone " +
                    "on to talk.",
  [STATUS.CONNECTION_FAILED]: "You can call again.",
  [STATUS.DISCONNECTED]: "You can call again, or go back to the chat.",
};

export function el(tag, attributes, children) {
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

// The layer's parts, built once per call.
export function buildLayer() {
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
          text: "Back to the chat"})),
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
          type: "button", class: "call-switch call-mic", disabled: true,
          text: "Mute microphone"})),
        keep("camera", el("button", {
          type: "button", class: "call-switch call-camera-button",
          hidden: true, text: "Turn camera on"})),
        keep("music", el("button", {
          type: "button", class: "call-switch call-music", hidden: true,
          text: "Turn music on"})),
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

// Tells `onChange` "moving" when the ball's swell, ripple, turn or a
// change of its look starts and "still" once none of them runs any more,
// as a frame is painted after the last one's end. On a busy machine a
// motion ends later than its length says: whoever reads the page's log
// (the call's end-to-end test among them) learns from the page itself
// when the ball has come to rest, not from a guess at the time. An
// endless motion never says "still".
const MOTION_STARTS = ["animationstart", "transitionrun"];
const MOTION_ENDS = [
  "animationend", "animationcancel", "transitionend", "transitioncancel",
];
export function watchBallMotion(ball, onChange) {
  let moving = false;
  let check = 0;
  // A motion paused while the window is hidden is still one: it goes on
  // when the window shows again.
  const running = () => typeof ball.getAnimations === "function" &&
      ball.getAnimations({subtree: true}).length > 0;
  const started = () => {
    if (moving) return;
    moving = true;
    onChange("moving");
  };
  const ended = () => {
    if (check) return;
    // After the style of this frame is settled: a change of look that
    // ends one motion and starts the next shows the next one here.
    check = requestAnimationFrame(() => {
      check = 0;
      if (!moving || running()) return;
      moving = false;
      onChange("still");
    });
  };
  for (const name of MOTION_STARTS) ball.addEventListener(name, started);
  for (const name of MOTION_ENDS) ball.addEventListener(name, ended);
}
