// The call page's lines in the application's log, for whoever reads
// the log (and the call's end-to-end test): every state value the page
// learns is written as one line "call-state {"vm", "state", "value",
// "t"}" and every "kCall" event as "call-event {"event", "t", ...}", t
// in milliseconds of the page's clock. Neither ever holds the user's
// words or a token: a control message (the debug view model's) is
// written as its intent and length only.
import {numberValue} from "./model-ids.js";
import {invoke} from "./bridge.js";

export function now() {
  return Math.round(performance.timeOrigin + performance.now());
}

export function logLine(message) {
  invoke("log", {level: 4, location: "call", message: message})
      .catch(() => {});
}

export function noteState(vm, state, value) {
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

// The prompts on offer as the log holds them: their ids, not their words.
function recommendIds(value) {
  const list = value && Array.isArray(value.recommend_list) ?
      value.recommend_list : [];
  return list.map((entry) => entry && entry.item_id);
}

// States written to the log in another form than their value, by view
// model and state.
export const LOGGED_AS = {
  CallDebugViewModel: {send: messageDigest, recv: messageDigest},
  CallToneSelectorViewModel: {tone_list: toneRows, current_tone: toneDigest},
  CallRecommendViewModel: {recommend_list: recommendIds},
};
