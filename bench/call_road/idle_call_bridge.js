// Benchmarks only: the command bridge (bridge.js) of a call page that runs
// without the shell and its library, in the minimal GTK + WebKit program.
// Every view model the page makes answers at once with the states of a
// connected call that listens and hears nothing (the microphone on, the
// ball in its listening look, nothing said), and then stays still; no
// event ever comes. What the page paints then is its own idle cost, told
// apart from the shell's and the library's.
import {
  CallFloatBallAnimationViewModel,
  CallHangUpViewModel,
  CallMicViewModel,
  CallStatusViewModel,
  CallTimeoutLogicViewModel,
} from "./model-ids.js";

// The idle call's states, by view model type; a state not named here is
// never told, as the library leaves a state it has nothing for.
const IDLE_CALL = new Map([
  [CallStatusViewModel.type,
   {state: 1, click_enable: false, mic_ani_enable: false}],
  [CallFloatBallAnimationViewModel.type,
   {state: 5, pulse_param: 0, visible: true}],
  [CallMicViewModel.type, {state: 1}],
  [CallHangUpViewModel.type, {haung_up_enable: false}],
  [CallTimeoutLogicViewModel.type, {show_timeout_alert_info: {type: 0}}],
]);

let handles = 0;

function answer(command) {
  if (command === "get_app_info") return {debug_build: false};
  if (command === "get_theme_setting") return {data: "system"};
  return null;
}

export const shell = {
  invoke: (command) => Promise.resolve(answer(command)),
  event: {listen: () => Promise.resolve(() => {})},
};

export function invoke(command) {
  return Promise.resolve(answer(command));
}

export function call() {
  return Promise.resolve(null);
}

export async function createViewModel(vm) {
  return {vm: vm, handle: ++handles};
}

export function act() {
  return Promise.resolve(null);
}

export function observe(model, state, onValue) {
  const states = IDLE_CALL.get(model.vm.type);
  if (states && Object.prototype.hasOwnProperty.call(states, state)) {
    onValue(states[state]);
  }
  return Promise.resolve(null);
}

export async function subscribe() {
  return {unsubscribe: () => Promise.resolve()};
}

export function release() {
  return Promise.resolve(true);
}
