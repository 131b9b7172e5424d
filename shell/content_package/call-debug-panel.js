// The call's developer panel, as it is built.
//
// In a debug build (the shell's get_app_info says so) the layer also holds
// a developer panel, folded away behind its "Debug" button: the debug view
// model's last control messages sent and received, the call mode, scene
// type, voice-interrupt and ip settings, and fields that set the last
// three. Other builds neither make that view model nor build the panel.
import {el} from "./call-layer.js";

// The longest text a debug setting takes.
const SETTING_LENGTH = 128;

// A control message for the panel: indented when it is JSON.
export function messageText(value) {
  if (typeof value !== "string" || value === "") return "";
  try {
    return JSON.stringify(JSON.parse(value), null, 2);
  } catch (e) {
    return value;
  }
}

// The debug settings the panel sets: the field's label, the view model's
// action and the key (which is also the state that holds the value).
export const DEBUG_SETTINGS = [
  {key: "ip", label: "IP", action: "SetIpConfig"},
  {key: "call_mode", label: "Call mode", action: "SetCallModeConfig"},
  {key: "scene_type", label: "Scene type", action: "SetSceneTypeConfig"},
];

// The developer panel of a debug build: its toggle (at the foot of the
// call's card) and the panel, folded (beside the card in a wide window,
// under it in a narrow one).
export function buildDebugPanel() {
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
