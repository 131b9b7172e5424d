// The pages' one way to the library: the shell's command bridge
// (window.__WEBSHELL__) wrapped once, so that every page calls business
// models, follows their events and drives view models the same way.
//
// Models and methods are named as the generated constants in model-ids.js
// name them: a business model by its name (ProjectBizModel.name, or the
// constant itself), a method or event by its number (ProjectBizModel.async.X),
// a view model by its constant (MemoryListViewModel) or that constant's name.
//
// What fails, and how a page hears of it:
// - A command the shell refuses, or that could not be sent, rejects with a
//   BridgeError: `.command` the shell command, `.code` the shell's answer
//   code (a number) or null when there was no answer code, `.detail` the
//   shell's or the library's own text. Its message is that text.
// - A business model that answers is not a failure of the bridge: call()
//   and asyncCall() resolve with the model's answer as it came. Whether that
//   answer says the operation failed is decided by failed(answer), the one
//   rule every page uses:
//     * no answer at all (null or undefined) failed: "no answer";
//     * an object that carries "error" failed, with that error's text;
//     * an object whose `success` or `suc` is false failed, with its `msg`
//       (or `message`) text, or "refused (<code>)" when it gives none;
//     * anything else succeeded, and failed() returns false.
//   A page that wants its own words for a failure still asks failed() first
//   and words it afterwards.
// - A failure is never dropped unheard: a page shows it where the user
//   acted, and what it has no place on screen for goes to the
//   application's log through report(location, what, error).
// - Page events: listen() and emitTo() reject with a BridgeError as
//   invoke() does.
// - Subscriber tokens are handed out here, one per subscription, starting at
//   a random number for each document: a token is refused when another
//   window holds it on the same event, so a page never picks its own, and a
//   token the shell says is held elsewhere is replaced by the next one.
import * as ids from "./model-ids.js";
import {actionId, numberValue, stateId, stateValue} from "./model-ids.js";

export const shell = (typeof window !== "undefined" && window.__WEBSHELL__) ||
    null;

export class BridgeError extends Error {
  constructor(command, code, detail) {
    const text = typeof detail === "string" ? detail :
        detail === undefined || detail === null ? "" : String(detail);
    super(text || (command + " failed"));
    this.name = "BridgeError";
    this.command = command;
    this.code = typeof code === "number" ? code : null;
    this.detail = text;
  }
}

// The label of this page's window, or "" outside the shell.
export function windowLabel() {
  return (shell && shell.webview && typeof shell.webview.label === "string") ?
      shell.webview.label : "";
}

function textOf(e) {
  if (e && typeof e === "object" && typeof e.message === "string") {
    return e.message;
  }
  return e === undefined || e === null ? "" : String(e);
}

// Any shell command; a refusal, or no shell at all, rejects with a
// BridgeError that carries no code.
export function invoke(command, args) {
  if (!shell) {
    return Promise.reject(new BridgeError(command, null, "no shell"));
  }
  let sent;
  try {
    sent = shell.invoke(command, args === undefined ? {} : args);
  } catch (e) {
    return Promise.reject(new BridgeError(command, null, textOf(e)));
  }
  return Promise.resolve(sent).catch((e) => {
    throw e instanceof BridgeError ? e : new BridgeError(command, null,
                                                         textOf(e));
  });
}

// Follows the page event `event` (an event the shell sends to this
// window or to all): `handler` gets each event as the shell sends it.
// Resolves with the shell's stop function once it listens.
export function listen(event, handler) {
  const command = "event listen " + event;
  if (!shell || !shell.event || typeof shell.event.listen !== "function") {
    return Promise.reject(new BridgeError(command, null, "no shell"));
  }
  let sent;
  try {
    sent = shell.event.listen(event, handler);
  } catch (e) {
    return Promise.reject(new BridgeError(command, null, textOf(e)));
  }
  return Promise.resolve(sent).catch((e) => {
    throw new BridgeError(command, null, textOf(e));
  });
}

// Sends the page event `event` with `payload` to the window `label`.
export function emitTo(label, event, payload) {
  const command = "event emit " + event;
  if (!shell || !shell.event || typeof shell.event.emitTo !== "function") {
    return Promise.reject(new BridgeError(command, null, "no shell"));
  }
  let sent;
  try {
    sent = shell.event.emitTo(label, event, payload);
  } catch (e) {
    return Promise.reject(new BridgeError(command, null, textOf(e)));
  }
  return Promise.resolve(sent).catch((e) => {
    throw new BridgeError(command, null, textOf(e));
  });
}

// What a failure says, for a line on screen or in the log.
export function reasonOf(error) {
  return textOf(error) || "failed";
}

// A log line's share of the page's text: enough to tell one failure from
// another, far below what would swell the log.
const MAX_REPORT = 500;

// A failure the page has no place on screen for: one line in the
// application's log, "<what> failed: <why>", from `location`. Never
// rejects: with the log out of reach there is nobody left to tell.
export function report(location, what, error) {
  const message = (what + " failed: " + reasonOf(error)).slice(0, MAX_REPORT);
  return invoke("log", {level: 4, location: location, message: message})
      .then(() => undefined, () => undefined);
}

// The business-model commands answer {code, data, message}: code 0 carries
// the data, any other code says why the call did not reach the model.
async function modelCommand(command, args) {
  const answer = await invoke(command, args);
  if (answer && typeof answer === "object" && "code" in answer &&
      numberValue(answer.code) !== 0) {
    throw new BridgeError(command, Number(numberValue(answer.code)),
                          answer.message);
  }
  return answer && typeof answer === "object" ? answer.data : undefined;
}

function modelName(model) {
  return model && typeof model === "object" ? model.name : model;
}

// A method's argument as the page gives it: 0, "" and false are arguments
// too (a total count of 0 is still a count); only a missing one is sent as
// an empty map.
function argsOf(params) {
  return params === undefined || params === null ? {} : params;
}

// A synchronous method of `model`: resolves with its answer.
export function call(model, method, params) {
  return modelCommand("biz_model_call", {
    model: modelName(model), method: method, params: argsOf(params)});
}

// An asynchronous method of `model`: resolves with its one answer. The
// answer comes once; the page's callback is dropped after it, or when the
// call did not start.
export function asyncCall(model, method, params) {
  const command = "biz_model_async_call";
  if (!shell) return invoke(command, {});
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (done, value) => {
      if (settled) return;
      settled = true;
      done(value);
    };
    const callback = shell.transformCallback((payload) => {
      if (payload && typeof payload === "object" && "error" in payload) {
        settle(reject, new BridgeError(command, null, textOf(payload.error)));
      } else {
        settle(resolve, payload ? payload.data : undefined);
      }
    }, true);
    modelCommand(command, {
      model: modelName(model), method: method, params: argsOf(params),
      callback: callback,
    }).catch((e) => {
      shell.unregisterCallback(callback);
      settle(reject, e);
    });
  });
}

// An asynchronous method of `model` that may answer more than once (a list
// answered from the cache and then from the server, a bound path answered
// on every change): every answer's payload ({data} or {error}) goes to
// onPayload until stop(). Resolves with {stop()} once the call started;
// rejects, dropping the callback, when it did not.
export async function asyncCallEach(model, method, params, onPayload) {
  const command = "biz_model_async_call";
  if (!shell) return invoke(command, {});
  let stopped = false;
  const callback = shell.transformCallback((payload) => {
    if (!stopped) onPayload(payload);
  });
  const stop = () => {
    if (stopped) return;
    stopped = true;
    shell.unregisterCallback(callback);
  };
  try {
    await modelCommand(command, {
      model: modelName(model), method: method, params: argsOf(params),
      callback: callback,
    });
  } catch (e) {
    stop();
    throw e;
  }
  return {stop: stop};
}

// ---- Subscriptions --------------------------------------------------------

const TOKEN_ROOM = 0x10000;
// Below 2^31, where the tokens pages used before lived, with room above.
let nextToken = 1 + Math.floor(Math.random() * (0x7fffffff - TOKEN_ROOM));
// How many held tokens a subscription steps over before it gives up.
const TOKEN_TRIES = 8;

function takeToken() {
  return nextToken++;
}

// The shell's answer when another window holds the token on that event
// ("Invalid param, token: held by another window").
function heldElsewhere(e) {
  return e instanceof BridgeError && e.code !== null &&
      /\btoken\b/.test(e.detail) && /\bheld\b/.test(e.detail);
}

// Follows `event` of `model`: every firing's payload ({data} or {error})
// goes to onPayload until unsubscribe(). Resolves once the library holds
// the subscription; rejects with a BridgeError when it does not.
export async function subscribe(model, event, onPayload) {
  const command = "biz_model_subscribe";
  if (!shell) return invoke(command, {});
  const callback = shell.transformCallback((payload) => onPayload(payload));
  const name = modelName(model);
  for (let tries = 1;; ++tries) {
    const token = takeToken();
    let subscribed;
    try {
      subscribed = await modelCommand(command, {
        model: name, event: event, token: token, callback: callback});
    } catch (e) {
      if (heldElsewhere(e) && tries < TOKEN_TRIES) continue;
      shell.unregisterCallback(callback);
      throw e;
    }
    if (subscribed === false) {
      shell.unregisterCallback(callback);
      throw new BridgeError(command, null, "not subscribed");
    }
    let ended = null;
    return {
      token: token,
      unsubscribe() {
        if (!ended) {
          ended = modelCommand("biz_model_unsubscribe", {
            model: name, event: event, token: token,
          }).finally(() => shell.unregisterCallback(callback));
        }
        return ended;
      },
    };
  }
}

// ---- View models ----------------------------------------------------------

// The page functions each view model's observers hold, dropped at release.
const observers = new WeakMap();

function viewModelOf(name) {
  const vm = typeof name === "string" ? ids[name] : name;
  if (!vm || typeof vm !== "object" || typeof vm.type !== "number") {
    throw new BridgeError("view_model_create", null,
                          "no view model " + String(name));
  }
  return vm;
}

// A view model of `name` (its constant or its name in model-ids.js):
// resolves with {vm, handle}. params.state is the page's life-cycle state
// when it is not the active one.
export async function createViewModel(name, params) {
  const vm = viewModelOf(name);
  const args = {type: vm.type};
  if (params && params.state !== undefined) args.state = params.state;
  const handle = await invoke("view_model_create", args);
  const model = {vm: vm, handle: handle};
  observers.set(model, []);
  return model;
}

// Runs the action `name` of `model` with `params`; an action or key the
// view model does not take throws before anything is sent.
export function act(model, name, params) {
  let action;
  try {
    action = actionId(model.vm, name, params);
  } catch (e) {
    return Promise.reject(new BridgeError("view_model_handle", null,
                                          textOf(e)));
  }
  return invoke("view_model_handle", {
    handle: model.handle, action: action, params: params || {}});
}

// Follows the state `state` (its name, or its id) of `model`: onValue gets
// the state's value, and the payload it came in, whenever it changes.
export function observe(model, state, onValue) {
  const command = "view_model_observe";
  if (!shell) return invoke(command, {});
  let id;
  try {
    id = typeof state === "number" ? state : stateId(model.vm, state);
  } catch (e) {
    return Promise.reject(new BridgeError(command, null, textOf(e)));
  }
  const name = typeof state === "number" ? "" : state;
  const callback = shell.transformCallback((payload) => {
    if (payload && typeof payload === "object" && "data" in payload) {
      onValue(name ? stateValue(payload.data, name) : payload.data, payload);
    }
  });
  const held = observers.get(model);
  if (held) held.push(callback);
  return invoke(command, {handle: model.handle, state_id: id,
                          callback: callback})
      .catch((e) => {
        shell.unregisterCallback(callback);
        throw e;
      });
}

// Lets the library drop `model`; resolves with whether it did. A page
// releases as it goes away, when nobody is left to hear a refusal, so this
// never rejects.
export function release(model) {
  if (!model) return Promise.resolve(false);
  const held = observers.get(model);
  observers.delete(model);
  return invoke("view_model_release", {handle: model.handle})
      .then((released) => released !== false, () => false)
      .finally(() => {
        if (shell && held) held.forEach((id) => shell.unregisterCallback(id));
      });
}

// ---- The one failure rule -------------------------------------------------

function said(value) {
  return typeof value === "string" && value ? value : "";
}

// False when `answer` says the operation succeeded, else why it did not.
export function failed(answer) {
  if (answer === null || answer === undefined) return "no answer";
  if (typeof answer !== "object" || Array.isArray(answer)) return false;
  if ("error" in answer) {
    return textOf(answer.error) || "failed";
  }
  if (answer.success === false || answer.suc === false) {
    const code = numberValue(answer.code);
    return said(answer.msg) || said(answer.message) ||
        (code === undefined || code === null ? "refused" :
         "refused (" + code + ")");
  }
  return false;
}
