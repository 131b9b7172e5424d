// The calls the chat page and the select-text note make on the library's
// models, on the pages' one bridge (bridge.js): the view models' actions,
// the kChat type model's methods and what a typed question carries.
import {ChatTypeModel, methodId} from "./model-ids.js";
import {
  act,
  asyncCall,
  createViewModel,
  failed,
  invoke,
  observe,
  release,
} from "./bridge.js";

export {act, asyncCall, release};

// The agent the chat window talks to.
export const CHAT_AGENT = "chat";
// Ids go into request paths; only these are ever used or accepted.
export const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
// A free-text question: typed into the box, sent from the chat window.
const INPUT_TYPE_TYPED = "11";
const CHAT_SOURCE_WINDOW = "1";

// What a refusal or a failure says, for a line on screen.
export function messageOf(error) {
  return (error && (error.message || error.error)) || String(error);
}

// A line in the application's log, from `location`, for what a page drops
// or refuses without a word on screen; never the user's text.
export function note(location, message) {
  invoke("log", {level: 4, location: location, message: message})
      .catch(() => {});
}

// A view model of `vm` whose states `observers` follow by name: each is
// handed the state's value and the model whenever it changes. A model
// whose states cannot all be followed is let go again.
export async function create(vm, observers) {
  const model = await createViewModel(vm);
  try {
    await Promise.all(Object.entries(observers || {}).map(
        ([name, onState]) =>
          observe(model, name, (value) => onState(value, model))));
  } catch (e) {
    release(model);
    throw e;
  }
  return model;
}

// Keeps `model`, made for the conversation view `view`, in the view's
// `models`, let go together when the view closes. A model whose making
// finished after its view closed (the user moved to another conversation
// meanwhile) is let go at once: nothing would release it later, and its
// observers would keep the old rows alive.
export function keepFor(view, model) {
  if (view.closed) {
    release(model);
    return false;
  }
  view.models.push(model);
  return true;
}

// The options of a typed question (every member is required), asked with
// the agent's skill `skillId` when one was picked.
export function chatOptions(prompt, skillId) {
  return {
    chat_scene: 0,
    display_prompt_type: 0,
    prompt: prompt,
    chat_model_id: "",
    chat_model_ext_info: "",
    skill_id: skillId || "",
    options: "",
    support_functions: [],
    multimedia: [],
    external_header: {event_input_type: INPUT_TYPE_TYPED,
                      event_chat_source: CHAT_SOURCE_WINDOW},
    custom_params: {},
  };
}

// An asynchronous kChat method; an answer that says it failed throws.
export async function chatAsync(name, params) {
  const answer = await asyncCall(ChatTypeModel,
                                 methodId(ChatTypeModel, name, params), params);
  const why = failed(answer);
  if (why) throw new Error(why);
  return answer;
}
