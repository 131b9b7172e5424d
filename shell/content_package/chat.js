// The chat window: one conversation open, its questions and answers as
// they stream, and the question box; the list of the user's conversations
// beside it is history.js's, told here which one is open and which one a
// question was just asked in. The
// transcript comes from the library's chat list (type 4), each question from
// a question item (type 5), each answer from an answer item (type 6) and its
// text from a markdown view model (type 7); under a finished answer sits its
// tool bar (type 9), a right-click, Shift+F10 or the menu key opens a
// question's (type 12) or an answer's (type 13) menu, and sharing selects
// pairs through the list's edit bar (type 14). Under an answer the service
// marked sits its security notice (type 15); under a stopped or broken-off
// answer the interrupted tip (type 17), whose click reloads the newest page
// and so takes the answer up again; the newest answer is marked as long as
// nothing came after it (type 16). Asking, stopping, regenerating and
// opening go to the kChat type model.
// Everything goes through the shell's command bridge; the page makes no
// request of its own.
import {
  AgentSkillBizModel,
  ChatASecurityTipsViewModel,
  ChatAbnormalInterruptedTipsViewModel,
  ChatAItemToolbarViewModel,
  ChatAItemViewModel,
  ChatAMarkdownViewModel,
  ChatAMenuViewModel,
  ChatEnums,
  ChatListEditViewModel,
  ChatListViewModel,
  ChatNewContextTipsViewModel,
  ChatQMenuViewModel,
  ChatQTextItemViewModel,
  ChatTypeModel,
  ConversationSupportBizModel,
  FavoriteBizModel,
  actionId,
  numberValue as numberOf,
  methodId,
  stateId,
  stateValue,
} from "./model-ids.js";
import {act, asyncCall, chatAsync} from "./model-calls.js";
// Times are written as the conversation list writes them.
import {formatWhen} from "./history.js";
// The input bar around the question box lives in its own module.
import "./chat-input.js";

const shell = window.__WEBSHELL__;
const $ = (id) => document.getElementById(id);

const ROW = ChatEnums.MessageMetadataType;
const TEXT_ENTITY = ChatEnums.EntityItemType.kText;
const SECURITY_ENTITY = ChatEnums.EntityItemType.kSecurity;
const RELOADING = ChatEnums.InterruptedTipsType.kReloading;
const LAST_MESSAGE = ChatEnums.NewContextTipsType.kLastMessage;
const BUTTON = ChatEnums.ButtonId;
const TOAST = ChatEnums.ToastType;
// What each button of the tool bar and the menus says. The answer menu's
// fifth entry only reports itself and is not offered.
const BUTTON_LABELS = new Map([
  [BUTTON.kCopy, "Copy"],
  [BUTTON.kLike, "Like"],
  [BUTTON.kDislike, "Dislike"],
  [BUTTON.kShare, "Share"],
]);
const BUTTON_TITLES = new Map([
  [BUTTON.kCopy, "Copy this text"],
  [BUTTON.kLike, "This answer helped"],
  [BUTTON.kDislike, "This answer did not help"],
  [BUTTON.kShare, "Share this question and answer"],
]);
const TOAST_TEXTS = new Map([
  [TOAST.kShareRefused, "This answer cannot be shared"],
  [TOAST.kQaPairRevoked, "This question and its answer were withdrawn"],
  [TOAST.kReloadFailed, "Could not reload the answer"],
]);
const TOAST_MS = 4000;
// How long a copy waits for a text the library already sent once (an
// unchanged state is not sent again).
const COPY_WAIT_MS = 400;

// What a question may hold, as the box counts it (UTF-16 code units, as
// the box's own limit does).
const MAX_QUESTION = 8000;
const TITLE_LENGTH = 60;
// Ids go into request paths; only these are ever used or accepted.
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
// A free-text question: typed into the box, sent from the chat window.
const INPUT_TYPE_TYPED = "11";
const CHAT_SOURCE_WINDOW = "1";
// The conversation-support model's "create a conversation" and the agent
// the chat window talks to; while that model is not built the page names
// its conversations itself.
const CONVERSATION_SUPPORT = ConversationSupportBizModel.name;
const CREATE_CONVERSATION =
    ConversationSupportBizModel.async.CreateConversation;
const CHAT_AGENT = "chat";
const CREATE_WAIT_MS = 3000;

// --- The bridge -----------------------------------------------------------

// A view model of `vm`, its states observed by name.
async function create(vm, observers) {
  const handle = await shell.invoke("view_model_create", {type: vm.type});
  const model = {vm: vm, handle: handle};
  await Promise.all(Object.entries(observers).map(([name, onState]) => {
    const callback = shell.transformCallback((payload) => {
      if (payload && "data" in payload) onState(payload, model);
    });
    return shell.invoke("view_model_observe", {
      handle: handle, state_id: stateId(vm, name), callback: callback});
  }));
  return model;
}

function release(model) {
  if (model) shell.invoke("view_model_release", {handle: model.handle})
      .catch(() => {});
}

function valueOf(payload, name) {
  return stateValue(payload && payload.data, name);
}

function messageOf(error) {
  return (error && (error.message || error.error)) || String(error);
}

// A line in the application's log for what the page drops or refuses
// without a word on screen; never the user's text.
function note(message) {
  shell.invoke("log", {level: 4, location: "chat", message: message})
      .catch(() => {});
}

// A synchronous kChat method: its result, or a thrown refusal.
async function chatCall(name, params) {
  const answer = await shell.invoke("biz_model_call", {
    model: ChatTypeModel.name, method: methodId(ChatTypeModel, name, params),
    params: params});
  if (!answer || answer.code !== 0) {
    throw new Error((answer && answer.message) || "no answer");
  }
  return answer.data;
}

// The options of a typed question (every member is required), asked with
// the agent's skill `skillId` when one was picked.
function chatOptions(prompt, skillId) {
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

// --- Conversations --------------------------------------------------------

function listStatus(text, isError) {
  $("list-status").textContent = text;
  $("list-status").classList.toggle("error", !!isError);
}

// Tells the conversation list (history.js) what the chat did.
function tellList(name, detail) {
  window.dispatchEvent(new CustomEvent("tavelin:" + name, {detail: detail}));
}

function titleOf(question) {
  const line = question.replace(/\s+/g, " ").trim();
  return line.length > TITLE_LENGTH ?
      line.slice(0, TITLE_LENGTH - 1) + "…" : line;
}

function randomId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return "chat-" +
      Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// A new conversation's id: the service's, while it makes them, else one of
// this page's own.
async function newConversationId() {
  try {
    const answer = await Promise.race([
      asyncCall(CONVERSATION_SUPPORT, CREATE_CONVERSATION,
                {agent_id: CHAT_AGENT}),
      new Promise((resolve) => setTimeout(resolve, CREATE_WAIT_MS)),
    ]);
    const id = answer && answer.success === true && answer.conversation_id;
    if (typeof id === "string" && SAFE_ID.test(id)) return id;
  } catch (e) {
    // Not built yet, or it refused: the page's own id serves.
  }
  return randomId();
}

// --- The open conversation -------------------------------------------------

// The conversation on screen: its id, its chat list and what it shows.
let current = null;
let streaming = false;
let sending = false;

function status(text) {
  $("status").textContent = text;
  $("status").hidden = !text;
}

function askError(text) {
  $("ask-error").textContent = text;
  $("ask-error").hidden = !text;
}

// The transcript follows new text while its reader is at its end; one who
// scrolled up to read stays where they are.
// A scroll event may come after the text grew again, so only a scroll
// above where the page itself last scrolled to counts as the reader's.
let following = true;
let autoTop = 0;
function atEnd() {
  const s = $("scroller");
  return s.scrollHeight - s.scrollTop - s.clientHeight < 24;
}
function follow() {
  if (!following) return;
  const s = $("scroller");
  s.scrollTop = s.scrollHeight;
  autoTop = s.scrollTop;
}
function onScroll() {
  const s = $("scroller");
  if (s.scrollTop + 2 < autoTop) following = atEnd();
  else if (atEnd()) following = true;
  autoTop = Math.min(autoTop, s.scrollTop);
}

function showControls() {
  const box = $("question");
  const open = !!shell && signedIn;
  box.disabled = !open;
  $("new-conversation").disabled = !open;
  $("send").disabled = !open || streaming || sending ||
                       !box.value.trim() || box.value.length > MAX_QUESTION;
  $("stop").disabled = !streaming || !current;
  $("empty").hidden = !!current &&
      ($("transcript").children.length > 0 || current.loading === true);
  $("transcript-loading").hidden = !current || current.loading !== true;
  const answers = $("transcript").querySelectorAll(".turn.answer");
  answers.forEach((answer, i) => {
    const last = i === answers.length - 1;
    const idle = !streaming && !sending;
    answer.querySelector(".regenerate").hidden = !(last && idle);
  });
  // An interrupted tip is clicked while nothing else runs.
  $("transcript").querySelectorAll(".turn.notice .reload").forEach((b) => {
    b.disabled = b.dataset.reloading === "true" || streaming || sending;
  });
  // The buttons shown under the newest answer make it taller: a reader at
  // the end keeps seeing them.
  follow();
}

function countText() {
  const length = $("question").value.length;
  $("count").textContent = length + " / " + MAX_QUESTION;
  $("count").classList.toggle("over", length >= MAX_QUESTION);
}

function newTurn(kind, key) {
  const element = document.createElement("div");
  element.className = "turn " + kind;
  element.dataset.key = key;
  return element;
}

function addRow(view, row) {
  const key = row.type + ":" + row.id;
  if (row.type === ROW.kQText) {
    const element = newTurn("asked", key);
    // Named like the answers, so that a reader moving through the
    // transcript hears whose turn each is.
    element.setAttribute("aria-label", "Question");
    element.messageId = row.id;
    element.tabIndex = 0;
    const text = document.createElement("div");
    text.className = "text";
    element.appendChild(text);
    // Hidden until its text comes: a photo question, which begins with a
    // picture, has none and stays out of sight.
    element.hidden = true;
    bindQuestion(view, row.id, element, text, view.rows.size).catch(() => {
      element.hidden = false;
      text.textContent = "(the question could not be read)";
    });
    view.lastQuestion = element;
    return element;
  }
  if (row.type === ROW.kAnswer) {
    const element = newTurn("answer", key);
    element.setAttribute("aria-label", "Answer");
    element.messageId = row.id;
    element.contentIndex = 0;
    element.tabIndex = 0;
    // The first answer row after a question was sent answers it; should it
    // fail before any text, the question goes back into the box.
    element.unanswered = view.unanswered || "";
    view.unanswered = "";
    const text = document.createElement("div");
    text.className = "markdown";
    element.appendChild(text);
    // The answer to a question just sent thinks in its place until its
    // first words; an older answer read back never does.
    if (element.unanswered) element.appendChild(thinkingIndicator());
    // Failures have their own line: a render queued for the next frame
    // would otherwise write the (empty) answer over the notice.
    const failure = document.createElement("p");
    failure.className = "error";
    failure.hidden = true;
    element.appendChild(failure);
    element.showFailure = (message) => {
      failure.textContent = message;
      failure.hidden = !message;
    };
    element.appendChild(toolbar(view, element));
    const question = view.lastQuestion;
    element.questionText = () => (question ? question.textContent : "");
    bindAnswer(view, row.id, element, text, view.rows.size).catch((e) => {
      element.dataset.failed = "true";
      element.showFailure("The answer cannot be shown: " + messageOf(e));
    });
    return element;
  }
  if (row.type === ROW.kManualInterruptedTips ||
      row.type === ROW.kInterruptedTips) {
    const element = newTurn("notice", key);
    // A group: the notice and its tip's button are read as one row.
    element.setAttribute("role", "group");
    const text = document.createElement("p");
    text.className = "notice-text";
    text.textContent = row.type === ROW.kManualInterruptedTips ?
        "You stopped this answer." : "The answer was interrupted.";
    element.appendChild(text);
    const answer = view.rows.get(ROW.kAnswer + ":" + row.id) ||
                   Array.from(view.rows.values()).reverse().find(
                       (e) => e.classList.contains("answer"));
    if (answer) {
      answer.dataset.cut = "true";
      endThinking(answer);
    }
    bindInterruptedTip(view, row.id, element).catch(() => {});
    return element;
  }
  if (row.type === ROW.kSecurityTips) {
    const element = newTurn("security", key);
    element.setAttribute("role", "note");
    element.setAttribute("aria-label", "Notice about this answer");
    element.hidden = true;
    bindSecurityNotice(view, row.id, element).catch(() => {});
    return element;
  }
  if (row.type === ROW.kTime) {
    const element = newTurn("divider", key);
    element.setAttribute("role", "separator");
    // The divider's time is in seconds; milliseconds are taken as they are.
    let at = Number(numberOf(row.timestamp));
    if (Number.isFinite(at) && at > 0 && at < 1e11) at *= 1000;
    element.textContent = formatWhen(at, "full");
    return element;
  }
  return null;
}

function thinkingIndicator() {
  const thinking = document.createElement("p");
  thinking.className = "thinking";
  thinking.setAttribute("role", "status");
  const dots = document.createElement("span");
  dots.className = "dots";
  dots.setAttribute("aria-hidden", "true");
  dots.append(document.createElement("span"), document.createElement("span"),
              document.createElement("span"));
  thinking.append(dots, "Thinking\u2026");
  return thinking;
}

// Ends the thinking of `answer`, or of every answer: its words came, it
// failed or it was stopped.
function endThinking(answer) {
  const within = answer || $("transcript");
  within.querySelectorAll(".thinking").forEach((t) => t.remove());
}

function toolbar(view, answer) {
  const bar = document.createElement("div");
  bar.className = "toolbar";
  const button = (cls, label, title, onClick) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = cls;
    b.textContent = label;
    b.title = title;
    b.hidden = true;
    b.addEventListener("click", onClick);
    bar.appendChild(b);
    return b;
  };
  const announce = document.createElement("span");
  announce.className = "announce";
  announce.setAttribute("role", "status");
  // The library's tool bar (copy, like, dislike, share) comes first once
  // the answer is finished.
  const actions = document.createElement("span");
  actions.className = "actions";
  bar.appendChild(actions);
  answer.actions = actions;
  answer.announce = (text) => {
    announce.textContent = text;
    setTimeout(() => {
      if (announce.textContent === text) announce.textContent = "";
    }, 3000);
  };
  favoriteButton(view, answer, button);
  button("regenerate", "Regenerate", "Write this answer again", () => {
    const text = answer.questionText();
    if (!text) return;
    // The chat model puts the new answer after the old one under the same
    // question (its repeat of the question stays hidden). On screen the new
    // answer takes the old one's place.
    view.repeat = {question: view.lastQuestion};
    run("The answer was not regenerated: ",
        chatAsync("RegenerateMessage", {conversation_id: view.id,
                                        options: chatOptions(text)})
            .catch((e) => {
              // No new answer comes: the old answer stays.
              view.repeat = null;
              throw e;
            }));
  });
  bar.appendChild(announce);
  return bar;
}

// "kFavorite": an answer is saved as a favorite of the kind the favorites
// page lists under Answers, and removed again by the id the service gave
// it. Its ext names the conversation (as a one-id "conversation_ids", the
// list the favorites page opens a favorite's conversation from), the
// message and the start of the question and answer, so that the favorite
// can be shown and found again without the conversation.
const FAVORITES = FavoriteBizModel.name;
const ADD_FAVORITE = FavoriteBizModel.async.AddFavorite;
const DELETE_FAVORITES = FavoriteBizModel.async.DeleteFavorites;
const ANSWER_FAVORITE = 1;
const EXCERPT_LENGTH = 200;

function excerpt(text) {
  // Cut between characters, never inside one.
  const flat = Array.from(String(text || "").replace(/\s+/g, " ").trim());
  return flat.length > EXCERPT_LENGTH ?
      flat.slice(0, EXCERPT_LENGTH - 1).join("") + "\u2026" : flat.join("");
}

// The model's reply ({suc, data, code, msg}), or its refusal as a reply.
async function favoriteCall(method, params) {
  try {
    const reply = await asyncCall(FAVORITES, method, params);
    return reply && typeof reply === "object" ? reply :
        {suc: false, code: -1, msg: ""};
  } catch (e) {
    return {suc: false, code: -1, msg: messageOf(e)};
  }
}

function refusal(reply) {
  const code = Number(numberOf(reply.code));
  return typeof reply.msg === "string" && reply.msg ? reply.msg :
      "refused (" + (Number.isFinite(code) ? code : -1) + ")";
}

// "Add to favorites" under a finished answer: saved, it says so and is
// pressed; pressed again it removes that favorite. Without the id the
// service gave the favorite there is nothing to remove by, and it stays
// pressed and disabled.
function favoriteButton(view, answer, button) {
  const fav = button("favorite", "Add to favorites",
                     "Add this answer to favorites", () => toggle());
  fav.setAttribute("aria-label", "Add this answer to favorites");
  fav.setAttribute("aria-pressed", "false");
  let favoriteId = "";
  let busy = false;
  const show = (saved) => {
    fav.setAttribute("aria-pressed", String(saved));
    fav.textContent = saved ? "Saved" : "Add to favorites";
    fav.title = saved ? "Saved to favorites; press to remove it" :
        "Add this answer to favorites";
    // Busy, it keeps the focus and only ignores clicks.
    fav.setAttribute("aria-busy", String(busy));
    fav.disabled = saved && !favoriteId;
  };
  answer.offerFavorite = () => {
    fav.hidden = !(SAFE_ID.test(view.id || "") &&
                   typeof answer.messageId === "string" && answer.messageId);
  };
  async function toggle() {
    if (busy) return;
    const saved = fav.getAttribute("aria-pressed") === "true";
    if (saved && !favoriteId) return;
    busy = true;
    show(saved);
    if (!saved) {
      const body = answer.querySelector(".markdown");
      const ext = {
        conversation_ids: [view.id],
        conversation_id: view.id,
        message_id: answer.messageId,
        content_index: answer.contentIndex || 0,
        question: excerpt(answer.questionText()),
        excerpt: excerpt(body ? body.textContent : ""),
      };
      const reply = await favoriteCall(ADD_FAVORITE, {
        type: ANSWER_FAVORITE, agent_id: CHAT_AGENT, ext: JSON.stringify(ext)});
      busy = false;
      if (reply.suc === true) {
        const id = reply.data && reply.data.favorite_id;
        favoriteId = typeof id === "string" ? id : "";
        show(true);
        if (view === current) showStatusToast("Added to favorites");
      } else {
        show(false);
        answer.announce("Not added to favorites: " + refusal(reply));
      }
    } else {
      const reply = await favoriteCall(DELETE_FAVORITES, [favoriteId]);
      busy = false;
      if (reply.suc === true) {
        favoriteId = "";
        show(false);
        if (view === current) showStatusToast("Removed from favorites");
      } else {
        show(true);
        answer.announce("Not removed from favorites: " + refusal(reply));
      }
    }
  }
}

// Runs a request of the toolbar or the Stop button; a refusal shows above
// the box.
function run(prefix, promise) {
  askError("");
  sending = true;
  showControls();
  promise.then(() => {}, (e) => askError(prefix + messageOf(e)))
      .finally(() => { sending = false; showControls(); });
}

// --- Showing an answer's text as it grows --------------------------------

// An answer's text shows about REVEAL_CHARS more each frame (FIRST_CHARS
// for its start), to the end of a block or a line: a long text that comes
// at once (an answer read back, or bound when it was nearly written) starts
// to show within a frame instead of holding the page for a parse of the
// whole. That pace must not hold back a fast stream, though: while the
// answer streams, whatever came REVEAL_LAG_MS ago is shown whatever the
// pace, so is all of it when it is more than the pace would show in 100 ms,
// and once the stream has ended the rest is shown in the next frame.
// The transcript's live region hears an answer that streams once, when it
// is all shown, and not a piece every frame.
const FIRST_CHARS = 256;
const REVEAL_CHARS = 1024;
// Half the 100 ms an answer may lag behind its stream: the frame that
// catches up still has to render and paint.
const REVEAL_LAG_MS = 50;
// What 100 ms of that pace would show: a streamed answer further behind
// than this shows all it has at once.
const REVEAL_BACKLOG = REVEAL_CHARS * 6;
const reveals = new WeakMap();
const revealing = new Set();
let revealFrame = 0;

function revealSoon(view, element, target, source, done) {
  let r = reveals.get(target);
  if (!r) {
    r = {view: view, element: element, target: target, shown: "",
         source: "", arrivals: [], streamed: false, busy: false, done: done};
    reveals.set(target, r);
  }
  r.source = String(source);
  r.done = done;
  r.arrivals.push({at: performance.now(), length: r.source.length});
  // Once streamed, always: a text that comes after its stream ended is
  // its end, and is shown at once.
  if (streaming) r.streamed = true;
  if (streaming && !r.busy) {
    r.busy = true;
    element.setAttribute("aria-busy", "true");
  }
  revealing.add(r);
  if (!revealFrame) revealFrame = requestAnimationFrame(revealFrames);
}

// Where this frame's text of `r` ends.
function revealEnd(r, now) {
  const source = r.source;
  // A stream that has ended shows all it wrote.
  if (r.streamed && !streaming) return source.length;
  const from = source.startsWith(r.shown) ? r.shown.length : 0;
  if (r.streamed && source.length - from > REVEAL_BACKLOG) {
    r.arrivals.length = 0;
    return source.length;
  }
  let due = 0;
  while (r.streamed && r.arrivals.length &&
         now - r.arrivals[0].at >= REVEAL_LAG_MS) {
    due = Math.max(due, r.arrivals.shift().length);
  }
  const until = Math.max(due, from + (from ? REVEAL_CHARS : FIRST_CHARS));
  if (until >= source.length) return source.length;
  const floor = Math.max(from, due);
  const block = source.lastIndexOf("\n\n", until);
  if (block >= floor) return block + 2;
  const line = source.lastIndexOf("\n", until);
  if (line >= floor) return line + 1;
  const next = source.indexOf("\n", until);
  return next < 0 ? source.length : next + 1;
}

function revealFrames(now) {
  revealFrame = 0;
  for (const r of Array.from(revealing)) {
    if (r.view !== current) {
      revealing.delete(r);
      r.element.removeAttribute("aria-busy");
      continue;
    }
    const end = revealEnd(r, now);
    const text = r.source.slice(0, end);
    if (text !== r.shown) {
      window.answerMarkdown.render(r.target, text);
      r.shown = text;
      if (r.done) r.done(r.target);
    }
    if (end < r.source.length) continue;
    r.arrivals.length = 0;
    // A streamed answer is watched until its stream ends, then heard.
    if (r.streamed && streaming) continue;
    if (r.busy) {
      r.busy = false;
      r.element.setAttribute("aria-busy", "false");
    }
    revealing.delete(r);
  }
  if (revealing.size && !revealFrame) {
    revealFrame = requestAnimationFrame(revealFrames);
  }
}

// An answer row gets an answer item, and its first text entity a markdown
// view model whose text is rendered as it grows, once per frame.
async function bindAnswer(view, messageId, element, text, itemIndex) {
  let bound = false;
  const markdown = create(ChatAMarkdownViewModel, {
    markdown: (payload) => {
      const v = valueOf(payload, "markdown");
      if (view !== current || !v || typeof v.markdown !== "string") return;
      element.dataset.markdown = v.markdown;
      if (v.markdown) {
        element.unanswered = "";
        endThinking(element);
        element.showFailure("");
        // The question went back into the box when the answer broke off
        // before its first words; once they come after all (the answer was
        // taken up again), the question is answered and leaves the box
        // unless it was edited since.
        const box = $("question");
        if (element.returned && view === current &&
            box.value === element.returned) {
          box.value = "";
          countText();
        }
        element.returned = "";
      }
      revealSoon(view, element, text, v.markdown, () => {
        follow();
        showControls();
      });
    },
  });
  markdown.catch(() => {});
  const item = await create(ChatAItemViewModel, {
    entities: (payload) => {
      const v = valueOf(payload, "entities");
      const entities = (v && v.entities) || v;
      for (const entity of Array.isArray(entities) ? entities : []) {
        if (entity.type === SECURITY_ENTITY && element.onSecurityEntity) {
          element.onSecurityEntity(Number(numberOf(entity.id)));
        }
        if (entity.type === SECURITY_ENTITY) {
          element.securityEntity = Number(numberOf(entity.id));
        }
        if (entity.type !== TEXT_ENTITY || bound) continue;
        bound = true;
        markdown.then((model) => act(model, "Bind", {
          conversation_id: view.id, msg_id: messageId, content_index: 0,
          entity_id: numberOf(entity.id)})).catch((e) => {
          element.showFailure("The answer cannot be shown: " + messageOf(e));
        });
      }
    },
    loading_exception: (payload) => {
      const failed = valueOf(payload, "loading_exception") === true;
      if (failed) endThinking(element);
      element.dataset.failed = failed ? "true" : "false";
      element.classList.toggle("failed", failed);
      element.showFailure(failed && !element.dataset.markdown ?
                          "The answer could not be loaded." : "");
      if (failed && view.lastQuestion) {
        askError("The answer could not be loaded. Ask again, or regenerate it.");
      }
      const box = $("question");
      if (failed && element.unanswered && view === current && !box.value) {
        box.value = element.unanswered;
        element.returned = element.unanswered;
        countText();
      }
      if (failed) element.unanswered = "";
      showControls();
    },
    message_content_info: (payload) => {
      const v = valueOf(payload, "message_content_info");
      if (v) element.contentIndex = Number(numberOf(v.current_content_index)) || 0;
    },
    show_toolbar: (payload) => {
      if (view !== current || valueOf(payload, "show_toolbar") !== true) return;
      showAnswerToolbar(view, element).catch((e) => {
        element.announce("The answer's actions are not available: " +
                         messageOf(e));
      });
    },
    checkbox_state: (payload, model) =>
      showCheckbox(element, valueOf(payload, "checkbox_state"), model,
                   "Select this answer"),
  });
  view.models.push(item);
  markdown.then((m) => view.models.push(m), () => {});
  await act(item, "Bind", {conversation_id: view.id, msg_id: messageId,
                           item_index: itemIndex});
}

// --- Tips under the answers ------------------------------------------------

// The tip under a stopped or broken-off answer: its button reloads the
// newest page of the conversation, which takes an unfinished answer up
// again in its own row. While that runs the button says so and takes no
// click; a failed reload shows the list's toast and the tip is clickable
// again.
async function bindInterruptedTip(view, messageId, element) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "reload secondary";
  button.textContent = "Continue";
  button.title = "Reload this conversation and write the rest of the answer";
  element.appendChild(button);
  const tip = await create(ChatAbnormalInterruptedTipsViewModel, {
    tips: (payload) => {
      const v = valueOf(payload, "tips");
      const reloading = Number(numberOf(v && v.type)) === RELOADING;
      button.dataset.reloading = String(reloading);
      button.textContent = reloading ? "Reloading\u2026" : "Continue";
      button.setAttribute("aria-busy", String(reloading));
      showControls();
    },
    toast: (payload) => {
      if (view === current) showToast(valueOf(payload, "toast"));
    },
  });
  if (view !== current) {
    release(tip);
    return;
  }
  view.models.push(tip);
  element.dispose = () => {
    view.models = view.models.filter((m) => m !== tip);
    release(tip);
  };
  button.addEventListener("click", () => {
    if (button.disabled || button.dataset.reloading === "true") return;
    act(tip, "Click", {}).catch((e) => {
      showStatusToast("The answer was not reloaded: " + messageOf(e));
    });
  });
  await act(tip, "Bind", {c_id: view.id, msg_id: messageId});
}

// The security notice of an answer: the text of the answer's security
// entity, shown as text under it.
async function bindSecurityNotice(view, messageId, element) {
  const answer = view.rows.get(ROW.kAnswer + ":" + messageId);
  if (!answer) return;
  const entityId = await new Promise((resolve) => {
    if (answer.securityEntity !== undefined) resolve(answer.securityEntity);
    else answer.onSecurityEntity = resolve;
  });
  if (view !== current) return;
  const text = document.createElement("p");
  text.className = "notice-text";
  element.appendChild(text);
  const notice = await create(ChatASecurityTipsViewModel, {
    tips: (payload) => {
      const v = valueOf(payload, "tips");
      if (typeof v !== "string") return;
      // Server text: set as text, never as markup.
      text.textContent = v;
      element.hidden = !v;
      follow();
    },
  });
  if (view !== current) {
    release(notice);
    return;
  }
  view.models.push(notice);
  element.dispose = () => {
    view.models = view.models.filter((m) => m !== notice);
    release(notice);
  };
  await act(notice, "Bind", {c_id: view.id, msg_id: messageId,
                             content_index: answer.contentIndex || 0,
                             entity_id: entityId});
}

// Marks the newest answer while no later message exists: one new-context
// view model per conversation, bound again whenever the newest answer
// changes.
async function markNewestAnswer(view) {
  const answers = Array.from(view.rows.values()).filter(
      (e) => e.classList.contains("answer"));
  const newest = answers[answers.length - 1];
  if (!newest || newest === view.marked) return;
  if (view.marked) view.marked.classList.remove("newest");
  view.marked = newest;
  if (!view.newContext) {
    view.newContext = create(ChatNewContextTipsViewModel, {
      type: (payload) => {
        view.newestIsLast = Number(numberOf(valueOf(payload, "type"))) ===
                            LAST_MESSAGE;
        if (view.marked) {
          view.marked.classList.toggle("newest", view.newestIsLast);
        }
      },
    });
    view.newContext.then((m) => view.models.push(m), () => {});
  }
  const model = await view.newContext;
  if (view !== current || view.marked !== newest) return;
  await act(model, "Bind", {c_id: view.id, msg_id: newest.messageId});
  // A Bind that leaves the value as it was is not sent again.
  if (view.marked === newest) {
    newest.classList.toggle("newest", view.newestIsLast === true);
  }
}

// A row new to the list while a regenerate runs: once the new answer
// comes, right after the old one under the question it repeats, the rows
// between that question and it go from the screen.
function takeRepeat(view, row, listed) {
  const repeat = view.repeat;
  if (row.type !== ROW.kAnswer) return;
  // `listed` does not hold the new answer yet: its tail is the old rows.
  const from = listed.indexOf(repeat.question);
  if (from >= 0) {
    for (const old of listed.slice(from + 1)) view.superseded.add(old);
  }
  view.repeat = null;
}

// --- Questions, tool bars, menus and selections ----------------------------

// A question row shows the text its question item reads from the library.
async function bindQuestion(view, messageId, element, text, itemIndex) {
  const item = await create(ChatQTextItemViewModel, {
    q_text: (payload) => {
      const v = valueOf(payload, "q_text");
      if (typeof v !== "string" || view !== current) return;
      text.textContent = v;
      element.hidden = !v;
      follow();
    },
    checkbox_state: (payload, model) =>
      showCheckbox(element, valueOf(payload, "checkbox_state"), model,
                   "Select this question"),
  });
  view.models.push(item);
  await act(item, "Bind", {conversation_id: view.id, id: messageId,
                           item_index: itemIndex});
}

// The multi-select check box of a row, as its item view model says. It is
// a button in the check box role: the transcript holds no form controls.
function showCheckbox(element, state, model, label) {
  if (!state || typeof state !== "object") return;
  let box = element.checkbox;
  if (!box) {
    box = document.createElement("button");
    box.type = "button";
    box.className = "select";
    box.setAttribute("role", "checkbox");
    box.setAttribute("aria-label", label);
    // The tick is drawn, no text: the row's text stays its own.
    const mark = document.createElement("span");
    mark.className = "tick";
    box.appendChild(mark);
    box.addEventListener("click", () => {
      // The library decides: the box follows its state, not the click.
      const wanted = box.getAttribute("aria-checked") !== "true";
      act(model, "SetChecked", {checked: wanted}).catch(() => {});
    });
    element.prepend(box);
    element.checkbox = box;
  }
  box.hidden = state.show_checkbox !== true;
  box.setAttribute("aria-checked", String(state.checked === true));
  box.disabled = state.enable !== true;
  element.classList.toggle("selectable", state.show_checkbox === true);
}

let toastTimer = 0;
function showToast(state) {
  const type = Number(numberOf(state && state.type));
  const text = TOAST_TEXTS.get(type);
  if (!text) return;
  const toast = $("toast");
  toast.textContent = text;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toast.textContent = "";
  }, TOAST_MS);
}

// Copy through a tool bar or menu: the library fills its copy text, which
// goes to the clipboard. A text equal to the last one is not sent again, so
// after a short wait the last one is taken.
function copier(onDone) {
  const copy = {last: null, pending: false, timer: 0};
  copy.onText = (text) => {
    if (typeof text !== "string") return;
    copy.last = text;
    if (copy.pending) copy.write();
  };
  copy.write = () => {
    copy.pending = false;
    clearTimeout(copy.timer);
    shell.invoke("plugin:clipboard-manager|write_text", {text: copy.last || ""})
        .then(() => onDone("Copied"),
              (e) => onDone("Not copied: " + messageOf(e)));
  };
  copy.start = () => {
    copy.pending = true;
    clearTimeout(copy.timer);
    copy.timer = setTimeout(() => {
      if (copy.pending && copy.last !== null) copy.write();
    }, COPY_WAIT_MS);
  };
  return copy;
}

// The buttons of a library list that this page offers, in its order.
function offered(list) {
  return (Array.isArray(list) ? list : [])
      .map((b) => ({id: Number(numberOf(b && b.id)), enable: b && b.enable}))
      .filter((b) => BUTTON_LABELS.has(b.id));
}

// A button of the library's list; like and dislike are toggles.
function actionButton(id, enable, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.dataset.button = String(id);
  b.className = BUTTON_LABELS.get(id).toLowerCase();
  b.textContent = BUTTON_LABELS.get(id);
  b.title = BUTTON_TITLES.get(id);
  b.disabled = enable !== true;
  if (id === BUTTON.kLike || id === BUTTON.kDislike) {
    b.setAttribute("aria-pressed", "false");
  }
  b.addEventListener("click", onClick);
  return b;
}

function showMark(container, id, state) {
  const b = container.querySelector('[data-button="' + id + '"]');
  if (b && state) {
    b.setAttribute("aria-pressed", String(state.is_selected === true));
  }
}

// The tool bar under a finished answer, made once per answer row.
async function showAnswerToolbar(view, element) {
  if (element.toolbarModel) return;
  element.toolbarModel = "pending";
  element.offerFavorite();
  const marks = {};
  let model = null;
  const copy = copier(element.announce);
  model = await create(ChatAItemToolbarViewModel, {
    buttons: (payload) => {
      const v = valueOf(payload, "buttons");
      const list = (v && v.buttons) || [];
      const buttons = offered(list).map((b) => actionButton(b.id, b.enable, () => {
        if (b.id === BUTTON.kCopy) copy.start();
        act(model, "ButtonClick", {id: b.id}).catch((e) => {
          element.announce("Not done: " + messageOf(e));
        });
      }));
      element.actions.replaceChildren(...buttons);
      for (const [id, state] of Object.entries(marks)) {
        showMark(element.actions, id, state);
      }
      follow();
    },
    copy_text: (payload) => copy.onText(valueOf(payload, "copy_text")),
    like_data: (payload) => {
      marks[BUTTON.kLike] = valueOf(payload, "like_data");
      showMark(element.actions, BUTTON.kLike, marks[BUTTON.kLike]);
    },
    dislike_data: (payload) => {
      marks[BUTTON.kDislike] = valueOf(payload, "dislike_data");
      showMark(element.actions, BUTTON.kDislike, marks[BUTTON.kDislike]);
    },
    toast: (payload) => showToast(valueOf(payload, "toast")),
  });
  element.toolbarModel = model;
  view.models.push(model);
  await act(model, "Active", {
    conversation_id: view.id, msg_id: element.messageId,
    content_index: element.contentIndex || 0, item_index: -1});
}

// --- Context menus

let openMenu = null;

function closeMenu(returnFocus) {
  const menu = openMenu;
  if (!menu) return;
  openMenu = null;
  menu.element.remove();
  if (menu.model) {
    act(menu.model, "Unbind", {}).catch(() => {});
    release(menu.model);
  }
  if (returnFocus && menu.row.isConnected) menu.row.focus();
}

// The menu of a question or answer row, at the pointer or under the row.
async function showMenu(view, row, x, y) {
  closeMenu(false);
  const question = row.classList.contains("asked");
  const vm = question ? ChatQMenuViewModel : ChatAMenuViewModel;
  const element = document.createElement("div");
  element.className = "menu";
  element.setAttribute("role", "menu");
  element.setAttribute("aria-label",
                       question ? "Question actions" : "Answer actions");
  element.tabIndex = -1;
  document.body.appendChild(element);
  const place = () => {
    const width = element.offsetWidth;
    const height = element.offsetHeight;
    element.style.left = Math.max(4, Math.min(x, innerWidth - width - 4)) + "px";
    element.style.top = Math.max(4, Math.min(y, innerHeight - height - 4)) + "px";
  };
  place();
  const menu = {element: element, row: row, model: null};
  openMenu = menu;
  const marks = {};
  const copy = copier((text) => (row.announce ? row.announce(text) :
                                 showStatusToast(text)));
  const items = (list) => offered(list).map(({id, enable}) => {
        const item = actionButton(id, enable, () => {
          if (id === BUTTON.kCopy) copy.start();
          act(menu.model, "ButtonClick", {id: id})
              .catch(() => {})
              .finally(() => closeMenu(true));
        });
        item.setAttribute("role", id === BUTTON.kLike || id === BUTTON.kDislike ?
                                  "menuitemcheckbox" : "menuitem");
        if (item.hasAttribute("aria-pressed")) {
          item.removeAttribute("aria-pressed");
          item.setAttribute("aria-checked", "false");
        }
        return item;
      });
  const mark = (id, state) => {
    marks[id] = state;
    const b = element.querySelector('[data-button="' + id + '"]');
    if (b && state) b.setAttribute("aria-checked", String(state.is_selected === true));
  };
  const observers = {
    buttons: (payload) => {
      const v = valueOf(payload, "buttons") || {};
      const list = [...(v.top_buttons || []), ...(v.buttons || [])];
      element.replaceChildren(...items(list));
      for (const [id, state] of Object.entries(marks)) mark(id, state);
      place();
      const first = element.querySelector("button:not(:disabled)");
      if (first && openMenu === menu) first.focus();
    },
    copy_text: (payload) => copy.onText(valueOf(payload, "copy_text")),
    toast: (payload) => showToast(valueOf(payload, "toast")),
  };
  if (!question) {
    observers.like_data = (payload) => mark(BUTTON.kLike, valueOf(payload, "like_data"));
    observers.dislike_data = (payload) =>
      mark(BUTTON.kDislike, valueOf(payload, "dislike_data"));
  }
  const model = await create(vm, observers);
  if (openMenu !== menu) {
    release(model);
    return;
  }
  menu.model = model;
  await act(model, "Bind", {
    conversation_id: view.id, msg_id: row.messageId,
    content_index: row.contentIndex || 0, item_index: -1});
}

function showStatusToast(text) {
  const toast = $("toast");
  toast.textContent = text;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, TOAST_MS);
}

function rowOf(target) {
  const row = target && target.closest && target.closest(".turn");
  return row && (row.classList.contains("asked") ||
                 row.classList.contains("answer")) ? row : null;
}

function onMenuKey(event) {
  if (!openMenu) return;
  const items = Array.from(openMenu.element.querySelectorAll("button:not(:disabled)"));
  const at = items.indexOf(document.activeElement);
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closeMenu(true);
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    if (!items.length) return;
    const step = event.key === "ArrowDown" ? 1 : -1;
    items[(at + step + items.length) % items.length].focus();
  } else if (event.key === "Tab") {
    closeMenu(true);
  }
}

// --- Multi-select

function showSelection(view, data) {
  if (view !== current || !data || !data.edit_mode) return;
  const editing = data.edit_mode.is_editing === true;
  const count = Array.isArray(data.items) ? data.items.length : 0;
  view.editing = editing;
  $("edit-bar").hidden = !editing;
  $("ask").hidden = editing || !signedIn;
  $("selected-count").textContent =
      count === 1 ? "1 message selected" : count + " messages selected";
  if (editing && !$("edit-bar").contains(document.activeElement)) {
    $("done-selecting").focus();
  }
}

// Done: the ticked questions and answers, in the transcript's order, go to
// the clipboard as text to paste wherever they are shared (nothing here
// makes a link of them); the toast says what happened. Escape leaves the
// selection without.
function shareSelection() {
  const view = current;
  if (!view || !view.edit) return;
  const parts = [];
  for (const row of $("transcript").querySelectorAll(".turn")) {
    if (!row.checkbox || row.checkbox.getAttribute("aria-checked") !== "true") {
      continue;
    }
    const text = row.classList.contains("answer") ?
        (row.dataset.markdown || "") :
        row.querySelector(".text").textContent;
    if (text) parts.push(text);
  }
  leaveSelection();
  if (!parts.length) {
    showStatusToast("Nothing was shared: no message was selected.");
    return;
  }
  const count = parts.length === 1 ? "1 message" : parts.length + " messages";
  shell.invoke("plugin:clipboard-manager|write_text",
               {text: parts.join("\n\n")}).then(
      () => showStatusToast("Copied " + count +
                            " to share: paste them where you share them."),
      (e) => showStatusToast("Nothing was shared: " + messageOf(e)));
}

function leaveSelection() {
  const view = current;
  if (!view || !view.edit) return;
  act(view.edit, "ExitEdit", {}).catch((e) => {
    showStatusToast("The selection was not closed: " + messageOf(e));
  });
}

function onRows(view, payload) {
  if (view !== current) return;
  const list = valueOf(payload, "metadata_list") || {};
  const listed = [];
  for (const row of list.metadata_list || []) {
    const key = row.type + ":" + row.id;
    let element = view.rows.get(key);
    if (!element) {
      const question = view.lastQuestion;
      element = addRow(view, row);
      if (!element) continue;
      view.rows.set(key, element);
      if (view.repeat) takeRepeat(view, row, listed);
    }
    listed.push(element);
  }
  const wanted = listed.filter((e) => !view.superseded.has(e));
  // The list is the whole transcript: rows it no longer holds go, the rest
  // keep their order.
  const transcript = $("transcript");
  for (const [key, element] of view.rows) {
    if (listed.includes(element)) continue;
    view.rows.delete(key);
    view.superseded.delete(element);
    if (element.dispose) element.dispose();
  }
  transcript.replaceChildren(...wanted);
  if (wanted.length) view.loading = false;
  markNewestAnswer(view).catch(() => {});
  showControls();
  follow();
}

function closeView() {
  if (!current) return;
  const view = current;
  closeMenu(false);
  // A selection is not carried to another conversation.
  if (view.editing && view.edit) act(view.edit, "ExitEdit", {}).catch(() => {});
  $("edit-bar").hidden = true;
  $("ask").hidden = !signedIn;
  current = null;
  if (view.edit) act(view.edit, "Deactive", {}).catch(() => {});
  act(view.list, "Deactive", {}).catch(() => {});
  for (const model of [view.list, ...view.models]) release(model);
}

// Until its first rows come, an older conversation shows that it loads; a
// conversation made for the question being sent (`fresh`) has none to wait
// for.
const LOADING_LIMIT_MS = 15000;

async function openConversation(id, fresh) {
  if (!SAFE_ID.test(id)) return;
  if (current && current.id === id) return;
  closeView();
  askError("");
  status("");
  streaming = false;
  const view = {id: id, rows: new Map(), models: [], list: null,
                lastQuestion: null, loading: !fresh, repeat: null,
                superseded: new Set()};
  // A conversation that never shows a row stops saying it loads.
  if (view.loading) {
    setTimeout(() => {
      view.loading = false;
      if (view === current) showControls();
    }, LOADING_LIMIT_MS);
  }
  current = view;
  $("transcript").replaceChildren();
  following = true;
  tellList("conversation-shown", {id: id});
  showControls();
  try {
    const opened = await chatAsync("OpenConversation", {conversation_id: id});
    if (view !== current) return;
    view.list = await create(ChatListViewModel, {
      is_streaming: (payload) => {
        if (view !== current) return;
        const was = streaming;
        streaming = valueOf(payload, "is_streaming") === true;
        // A stream that ended before any words (stopped, refused) leaves
        // nothing to wait for.
        if (was && !streaming) {
          endThinking(null);
          tellList("answer-finished", {id: view.id});
        }
        showControls();
      },
      metadata_list: (payload) => onRows(view, payload),
      toast: (payload) => showToast(valueOf(payload, "toast")),
    });
    if (view !== current) {
      release(view.list);
      return;
    }
    view.edit = await create(ChatListEditViewModel, {
      selected_data: (payload) =>
        showSelection(view, valueOf(payload, "selected_data")),
    });
    view.models.push(view.edit);
    await act(view.edit, "Active", {conversation_id: id});
    await act(view.list, "Active", {conversation_id: id,
                                    need_hold_interrupted_tips: true});
    view.needsFirstMessage = opened.needs_first_message === true;
    if (view.needsFirstMessage) view.loading = false;
  } catch (e) {
    view.loading = false;
    if (view === current) {
      status("This conversation could not be opened: " + messageOf(e));
    }
    throw e;
  } finally {
    showControls();
  }
}

function startNewConversation() {
  closeView();
  streaming = false;
  $("transcript").replaceChildren();
  askError("");
  status("");
  tellList("conversation-shown", {id: ""});
  showControls();
  $("question").focus();
  // A new conversation offers the agent's skills as they are now.
  if (signedIn) loadSkills().catch(() => {});
}

async function send() {
  const box = $("question");
  const text = box.value;
  if (!text.trim() || streaming || sending || !signedIn) {
    note("send refused: " + JSON.stringify({
      empty: !text.trim(), streaming: streaming, sending: sending,
      signed_in: signedIn}));
    return;
  }
  if (text.length > MAX_QUESTION) {
    askError("A question holds at most " + MAX_QUESTION + " characters.");
    return;
  }
  askError("");
  sending = true;
  showControls();
  try {
    let view = current;
    if (!view) {
      const id = await newConversationId();
      // Listed (and marked open) as soon as its id is known.
      tellList("conversation-asked", {id: id, title: titleOf(text)});
      try {
        await openConversation(id, true);
      } catch (e) {
        // Not opened: not listed either.
        tellList("conversation-dropped", {id: id});
        throw e;
      }
      view = current;
    } else {
      tellList("conversation-asked", {id: view.id, title: titleOf(text)});
    }
    box.value = "";
    countText();
    following = true;
    view.loading = false;
    view.unanswered = text;
    const skill = chosenSkill;
    await chatAsync("GenerateMessage", {conversation_id: view.id,
                                        options: chatOptions(text, skill && skill.id)});
    // The skill was for this question; the next one is asked plainly.
    if (chosenSkill === skill) chooseSkill(null);
  } catch (e) {
    if (current) current.unanswered = "";
    endThinking(null);
    // The typed text is kept: back in the box unless something new is there.
    if (!box.value) {
      box.value = text;
      countText();
    }
    askError("The question was not sent: " + messageOf(e));
  } finally {
    sending = false;
    showControls();
  }
}

function stop() {
  if (!streaming || !current) return;
  run("The answer was not stopped: ",
      chatAsync("StopGenerateMessage", {conversation_id: current.id}));
}

// --- The skills of the input area -------------------------------------------

// The skill-list model fetches the agent's skills (for input-box style 1
// the cached list comes first, as an event, then the server's) and reports
// the banners shown.
const AGENT_SKILL = AgentSkillBizModel.name;
const FETCH_SKILLS = AgentSkillBizModel.async.FetchAgentSkillInfoList;
const CACHED_SKILLS_EVENT = AgentSkillBizModel.event.CachedSkillListLoaded;
const REPORT_EXPOSURE = AgentSkillBizModel.sync.ReportAgentSkillExposureData;
const EXPOSURE_ACTION = 1;
const INPUT_BOX_STYLE = 1;
const SKILLS_TOKEN = "chat-input";
const SKILLS_SUBSCRIBER = 4101;
let skillsSubscribed = false;
const reportedBanners = new Set();

// The skills of a reply's "data" ({category: [skill, ...]}), in order.
function skillsOf(data) {
  const skills = [];
  if (!data || typeof data !== "object") return skills;
  for (const list of Object.values(data)) {
    if (!Array.isArray(list)) continue;
    for (const skill of list) {
      if (skill && typeof skill === "object") skills.push(skill);
    }
  }
  return skills;
}

// The skill the next question is asked with: {id, name, prompt}, or null.
let chosenSkill = null;

// Picks `skill` (or none) for the next question: it shows as a chip in the
// box, and its opening words, when it has some, start an empty box. A
// box holding only the opening words of the skill picked before takes the
// new one's.
function chooseSkill(skill) {
  const box = $("question");
  const before = chosenSkill;
  chosenSkill = skill;
  $("skill-chosen").hidden = !skill;
  $("skill-chosen-name").textContent = skill ? skill.name : "";
  for (const b of $("skills").querySelectorAll(".skill")) {
    b.setAttribute("aria-pressed",
                   String(!!skill && b.dataset.skillId === skill.id));
  }
  const opening = skill ? skill.prompt : "";
  if (!box.value || (before && before.prompt && box.value === before.prompt)) {
    if (box.value !== opening) {
      box.value = opening;
      box.dispatchEvent(new Event("input", {bubbles: true}));
    }
  }
}

function onSkillClick(skill) {
  chooseSkill(chosenSkill && chosenSkill.id === skill.id ? null : skill);
  const box = $("question");
  if (!box.disabled) {
    box.focus();
    box.setSelectionRange(box.value.length, box.value.length);
  }
}

function showSkills(reply, origin) {
  if (!reply || reply.suc !== true) return false;
  const skills = skillsOf(reply.data);
  const list = $("skills");
  list.replaceChildren();
  let chosenListed = false;
  for (const skill of skills) {
    // A skill without an id cannot be asked for: it is not offered.
    const id = typeof skill.skillId === "string" ? skill.skillId : "";
    if (!id) continue;
    const detail = skill.skillDetail;
    const picked = {
      id: id, name: String(skill.skillName || id),
      prompt: detail && typeof detail.skillPrompt === "string" ?
          detail.skillPrompt.slice(0, MAX_QUESTION) : "",
    };
    // The entry is the chip itself, its name the server's text shown as
    // text only: the list holds no element of its own.
    const item = document.createElement("li");
    item.className = "skill";
    item.dataset.skillId = id;
    item.textContent = picked.name;
    item.title = "Ask with the skill " + picked.name;
    item.tabIndex = 0;
    item.setAttribute("role", "button");
    item.setAttribute("aria-pressed",
                      String(!!chosenSkill && chosenSkill.id === id));
    item.addEventListener("click", () => onSkillClick(picked));
    item.addEventListener("keydown", (event) => {
      if ((event.key === "Enter" || event.key === " ") && !event.repeat) {
        event.preventDefault();
        onSkillClick(picked);
      }
    });
    list.append(item);
    if (chosenSkill && chosenSkill.id === id) chosenListed = true;
  }
  // A skill the new list no longer holds is not asked for.
  if (chosenSkill && !chosenListed) chooseSkill(null);
  list.dataset.origin = origin;
  $("skills-area").hidden = skills.length === 0;
  reportExposures(skills);
  return true;
}

// Each banner is reported once per run of the page.
function reportExposures(skills) {
  const ids = [];
  for (const skill of skills) {
    const id = Number(skill.bannerId);
    if (Number.isSafeInteger(id) && id !== 0 && !reportedBanners.has(id)) {
      reportedBanners.add(id);
      ids.push(id);
    }
  }
  if (ids.length === 0) return;
  shell.invoke("biz_model_call", {
    model: AGENT_SKILL, method: REPORT_EXPOSURE,
    params: {action: EXPOSURE_ACTION, banner_id_list: ids},
  }).catch(() => {});
}

function payloadValue(payload) {
  return payload && typeof payload === "object" && "data" in payload ?
      payload.data : payload;
}

// The cached list arrives as event 1 and then as a reply of its own; the
// server's reply follows. A failed server reply keeps the list shown.
let cachedReplyDue = false;

function onSkillsReply(payload) {
  const reply = payloadValue(payload);
  if (cachedReplyDue) {
    cachedReplyDue = false;
    if (reply && reply.suc === true) return;
  }
  if (!showSkills(reply, "server")) {
    $("skills-status").textContent = "Skills could not be refreshed (" +
        numberOf(reply && reply.code) + ").";
  }
}

async function loadSkills() {
  if (!skillsSubscribed) {
    skillsSubscribed = true;
    const onCached = shell.transformCallback((payload) => {
      if (showSkills(payloadValue(payload), "cache")) cachedReplyDue = true;
    });
    await shell.invoke("biz_model_subscribe", {
      model: AGENT_SKILL, event: CACHED_SKILLS_EVENT,
      token: SKILLS_SUBSCRIBER, callback: onCached,
    }).catch(() => { skillsSubscribed = false; });
  }
  $("skills-status").textContent = "";
  const callback = shell.transformCallback(onSkillsReply);
  const started = await shell.invoke("biz_model_async_call", {
    model: AGENT_SKILL, method: FETCH_SKILLS, callback: callback,
    params: {agentId: CHAT_AGENT, token: SKILLS_TOKEN,
             enumInputBoxStyle: INPUT_BOX_STYLE},
  });
  if (started && started.code !== 0) {
    $("skills-status").textContent = "Skills are not available: " +
        (started.message || "not started");
  }
}

// --- The side panes -----------------------------------------------------------

// In a narrow window the sidebar (the conversation list with it) folds
// away behind its button in the pane bar and opens over the chat when
// asked; the width is that of the style sheet's rule (chat.css).
const PANES = {
  sidebar: {toggle: "sidebar-toggle", pane: "sidebar",
            folded: window.matchMedia("(max-width: 759px)")},
};
let openPane = "";

function showPanes() {
  const app = document.querySelector(".app");
  for (const [name, pane] of Object.entries(PANES)) {
    app.classList.toggle("open-" + name, openPane === name);
    $(pane.toggle).setAttribute("aria-expanded", String(openPane === name));
  }
}

function showPane(name) {
  openPane = name;
  showPanes();
  const pane = $(PANES[name].pane);
  const start = name === "sidebar" && !$("new-conversation").disabled ?
      $("new-conversation") :
      pane.querySelector("button:not(:disabled):not([hidden]), a[href]");
  if (start) start.focus();
}

// Folds the open pane away. `returnFocus`: back to its button, as after
// Escape; otherwise focus that was in the pane goes to the question box.
function closePane(returnFocus) {
  if (!openPane) return;
  const toggle = $(PANES[openPane].toggle);
  const pane = $(PANES[openPane].pane);
  const hadFocus = pane.contains(document.activeElement);
  openPane = "";
  showPanes();
  if (returnFocus) toggle.focus();
  else if (hadFocus && !$("question").disabled) $("question").focus();
}

// A dialog over the page, or the backdrop it sits on, belongs to whatever
// opened it: a pane that asks something stays open while it asks.
function inDialog(node) {
  return !!(node && node.closest &&
            (node.closest('[aria-modal="true"]') ||
             node.querySelector(':scope > [aria-modal="true"]')));
}

function setUpPanes() {
  for (const [name, entry] of Object.entries(PANES)) {
    const pane = $(entry.pane);
    $(entry.toggle).addEventListener("click", () => {
      if (openPane === name) closePane(true);
      else showPane(name);
    });
    // Focus moving on past the open pane leaves it.
    pane.addEventListener("focusout", (event) => {
      const to = event.relatedTarget;
      if (openPane === name && to && !pane.contains(to) &&
          to !== $(entry.toggle) && !inDialog(to)) {
        closePane(false);
      }
    });
    // A window grown wide enough shows the pane in its place again.
    entry.folded.addEventListener("change", () => {
      if (!entry.folded.matches && openPane === name) closePane(false);
    });
  }
  document.addEventListener("mousedown", (event) => {
    if (!openPane) return;
    const entry = PANES[openPane];
    if (!$(entry.pane).contains(event.target) &&
        !$(entry.toggle).contains(event.target) && !inDialog(event.target)) {
      closePane(false);
    }
  });
}

// --- Start ------------------------------------------------------------------

let signedIn = false;

async function waitForLibrary() {
  const started = Date.now();
  for (;;) {
    const info = await shell.invoke("get_app_info", {});
    if (info && info.library_running) return;
    if (Date.now() - started > 30000) {
      throw new Error("the assistant did not start; restart the application");
    }
    status("The assistant is starting.");
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

function showSignIn(show) {
  $("sign-in").hidden = !show;
  $("scroller").hidden = show;
  $("ask").hidden = show;
}

async function signInAsStandinUser() {
  // The stand-in takes any user and token: the token is made fresh for each
  // sign-in, so no credential is built into the page, and is never shown.
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const token = "standin-" +
      Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  $("sign-in-status").textContent = "Signing in…";
  try {
    await shell.invoke("login_success", {
      login_info: {mv_user: "standin-user", user_id: "standin-user",
                   token: token, nickname: "Stand-in test user"},
    });
  } catch (e) {
    $("sign-in-status").textContent = "Sign-in failed: " + messageOf(e);
    return;
  }
  $("sign-in-status").textContent = "";
  await ready();
}

async function ready() {
  signedIn = true;
  showSignIn(false);
  status("");
  showControls();
  loadSkills().catch((e) => {
    $("skills-status").textContent = "Skills are not available: " +
        messageOf(e);
  });
  $("question").focus();
  // The history pane beside the chat loads once someone is signed in.
  window.dispatchEvent(new Event("tavelin:signed-in"));
}

async function start() {
  await waitForLibrary();
  status("");
  const user = await shell.invoke("load_user_info", {});
  // The stored sign-in outlives the run, the library's does not: it hears
  // of the user again, or a restarted application would look signed in
  // and reach nothing.
  const restored = user && typeof user === "object" &&
      await shell.invoke("login_success", {login_info: user}).then(
          () => true, () => false);
  if (!restored) {
    showSignIn(true);
    $("standin-sign-in").focus();
    return;
  }
  await ready();
}

function onKey(event) {
  if (event.key === "Escape" && openPane) {
    event.preventDefault();
    closePane(true);
  } else if (event.key === "Escape" && current && current.editing) {
    event.preventDefault();
    leaveSelection();
  } else if (event.key === "Escape" && streaming) {
    event.preventDefault();
    stop();
  } else if ((event.ctrlKey || event.metaKey) && !event.altKey &&
             (event.key === "n" || event.key === "N")) {
    event.preventDefault();
    if (signedIn) startNewConversation();
  }
}

function onBoxKey(event) {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    send();
  }
}

if (shell) {
  const themes = document.querySelectorAll(".theme button");
  const showTheme = window.followThemeSetting(shell, (setting) => {
    for (const b of themes) {
      b.setAttribute("aria-pressed", String(b.dataset.theme === setting));
    }
  });
  for (const b of themes) {
    b.addEventListener("click", () => {
      shell.invoke("apply_theme_setting", {theme: b.dataset.theme}).then(
          () => showTheme(b.dataset.theme),
          (e) => listStatus("The theme was not changed: " + messageOf(e)));
    });
  }
  $("ask").addEventListener("submit", (event) => {
    event.preventDefault();
    send();
  });
  $("question").addEventListener("keydown", onBoxKey);
  $("question").addEventListener("input", () => {
    countText();
    showControls();
  });
  document.addEventListener("keydown", onKey);
  $("stop").addEventListener("click", stop);
  $("new-conversation").addEventListener("click", startNewConversation);
  $("standin-sign-in").addEventListener("click", signInAsStandinUser);
  $("scroller").addEventListener("scroll", onScroll);
  // A conversation picked in the list opens here; one deleted there while
  // open leaves the chat empty for a new one.
  window.addEventListener("tavelin:open-conversation", (event) => {
    closePane(false);
    const id = event.detail && event.detail.id;
    if (signedIn && typeof id === "string") {
      openConversation(id).catch(() => {});
    }
  });
  window.addEventListener("tavelin:conversation-deleted", (event) => {
    const id = event.detail && event.detail.id;
    if (current && current.id === id) startNewConversation();
  });
  $("done-selecting").addEventListener("click", shareSelection);
  $("skill-clear").addEventListener("click", () => {
    chooseSkill(null);
    $("question").focus();
  });
  // "New conversation" in the tray's menu.
  shell.event.listen("bridge_api://tavelin_new_conversation", () => {
    note("new conversation from the tray");
    closePane(false);
    if (signedIn) startNewConversation();
  }).catch((e) => note("the tray's new conversation is not heard: " +
                       messageOf(e)));
  setUpPanes();
  $("transcript").addEventListener("contextmenu", (event) => {
    const row = rowOf(event.target);
    if (!row || !current) return;
    event.preventDefault();
    showMenu(current, row, event.clientX, event.clientY).catch(() => {});
  });
  $("transcript").addEventListener("keydown", (event) => {
    const row = rowOf(event.target);
    if (!row || row !== event.target || !current) return;
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const box = row.getBoundingClientRect();
      showMenu(current, row, box.left + 16, box.top + 16).catch(() => {});
    }
  });
  document.addEventListener("keydown", onMenuKey, true);
  document.addEventListener("mousedown", (event) => {
    if (openMenu && !openMenu.element.contains(event.target)) closeMenu(false);
  });
  window.answerMarkdown.guardLinks($("transcript"), (url) => {
    shell.invoke("plugin:opener|open_url", {url: url}).catch(
        (e) => askError("The link was not opened: " + messageOf(e)));
  });
  window.answerMarkdown.warmUp("turn answer");
  countText();
  showControls();
  start().catch((e) => status("The chat cannot start: " + messageOf(e)));
} else {
  status("This page needs the Tavelin application.");
}
