// The calls the chat page and the select-text note make on the library's
// models through the shell's command bridge.
import {ChatTypeModel, actionId, methodId, numberValue} from "./model-ids.js";

const shell = window.__WEBSHELL__;

// An action of the view model `model` ({vm, handle}).
export function act(model, name, params) {
  return shell.invoke("view_model_handle", {
    handle: model.handle, action: actionId(model.vm, name, params),
    params: params || {}});
}

// An asynchronous method of `model`: resolves with its one answer.
export function asyncCall(model, method, params) {
  return new Promise((resolve, reject) => {
    const callback = shell.transformCallback((payload) => {
      if (payload && "error" in payload) reject(new Error(payload.error));
      else resolve(payload ? payload.data : undefined);
    });
    shell.invoke("biz_model_async_call", {
      model: model, method: method, params: params, callback: callback,
    }).then((started) => {
      if (started && started.code !== 0) {
        reject(new Error(started.message || "not started"));
      }
    }, reject);
  });
}

// An asynchronous kChat method; an answer that says it failed throws.
export async function chatAsync(name, params) {
  const answer = await asyncCall(ChatTypeModel.name,
                                 methodId(ChatTypeModel, name, params), params);
  if (answer && answer.success === false) {
    throw new Error(answer.message ||
                    "refused (" + numberValue(answer.code) + ")");
  }
  return answer || {};
}
