// The tips and notices the chat shows around the transcript: the toast
// over the page, the security notice the service marked under an answer
// (type 15), the interrupted tip under a stopped or broken-off answer
// (type 17), whose click reloads the newest page and so takes the answer up
// again, the mark on the newest answer as long as nothing came after it
// (type 16), and the notice of conversations the history on this computer
// could not take yet (a full disk).
//
// setUpTips(page) hands in what the tips need of the page:
//   current()      the conversation on screen (its view), or null;
//   showControls() the page's controls shown for what now runs;
//   follow()       the transcript kept at its end for a reader there.
import {
  ChatASecurityTipsViewModel,
  ChatAbnormalInterruptedTipsViewModel,
  ChatEnums,
  ChatNewContextTipsViewModel,
  ProjectBizModel,
  numberValue as numberOf,
} from "./model-ids.js";
import {act, create, keepFor, messageOf, release} from "./model-calls.js";
import {call, subscribe} from "./bridge.js";

const $ = (id) => document.getElementById(id);

const ROW = ChatEnums.MessageMetadataType;
const RELOADING = ChatEnums.InterruptedTipsType.kReloading;
const LAST_MESSAGE = ChatEnums.NewContextTipsType.kLastMessage;
const TOAST = ChatEnums.ToastType;
const TOAST_TEXTS = new Map([
  [TOAST.kShareRefused, "This answer cannot be shared"],
  [TOAST.kQaPairRevoked, "This question and its answer were withdrawn"],
  [TOAST.kReloadFailed, "Could not reload the answer"],
]);
const TOAST_MS = 4000;

let page = null;

export function setUpTips(hooks) {
  page = hooks;
}

// --- The toast ---------------------------------------------------------------

let toastTimer = 0;

// The toast a view model asks for ({type}); a type without words of its
// own shows nothing.
export function showToast(state) {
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

// The page's own words in the toast.
export function showStatusToast(text) {
  const toast = $("toast");
  toast.textContent = text;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, TOAST_MS);
}

// --- Conversations not saved -------------------------------------------------

const UNSAVED_CHANGED = ProjectBizModel.event.UnsavedConversationsChanged;
const UNSAVED_NOW = ProjectBizModel.sync.GetUnsavedConversations;
// Titles named in the notice; the rest are counted. A notice of a few
// lines stays readable above the question box.
const UNSAVED_NAMED = 3;
const UNTITLED = "a new conversation";

// The notice that stays above the question box for as long as the history
// on this computer misses conversations: which ones, and whether the disk
// is full. It goes once everything is written.
export function showUnsaved(unsaved) {
  const notice = $("unsaved-notice");
  const list = unsaved && Array.isArray(unsaved.conversations) ?
      unsaved.conversations : [];
  if (list.length === 0) {
    notice.hidden = true;
    notice.textContent = "";
    return;
  }
  const titles = list.slice(0, UNSAVED_NAMED).map((c) => {
    const title = c && typeof c.title === "string" ? c.title.trim() : "";
    return title ? "\u201c" + title + "\u201d" : UNTITLED;
  });
  const more = list.length - titles.length;
  if (more > 0) titles.push(more === 1 ? "1 more" : more + " more");
  const what = titles.length > 1 ?
      titles.slice(0, -1).join(", ") + " and " + titles[titles.length - 1] :
      titles[0];
  const why = unsaved.disk_full === true ?
      "The disk is full: " : "The history on this computer could not be " +
          "written: ";
  const one = list.length === 1;
  const when = unsaved.disk_full === true ?
      (one ? " It is" : " They are") + " saved as soon as there is room " +
          "again." :
      " Saving is tried again.";
  notice.textContent = why + what + (one ? " is" : " are") +
      " not saved on this computer." + when;
  notice.hidden = false;
}

// Follows the project model's word on the conversations the history could
// not take yet, from what it last said (a window opened while the disk was
// already full); without the model the notice stays hidden.
export async function followUnsaved() {
  let heard = false;
  await subscribe(ProjectBizModel.name, UNSAVED_CHANGED, (payload) => {
    heard = true;
    showUnsaved(payload && payload.data);
  }).catch(() => {});
  const now = await call(ProjectBizModel.name, UNSAVED_NOW, {})
      .catch(() => null);
  // An event that came meanwhile is the newer word.
  if (!heard && now) showUnsaved(now);
}

// --- Tips under the answers ------------------------------------------------

// The row `element` of an interrupted tip: a group, so that the notice and
// its tip's button are read as one row.
export function showInterruptedTip(view, row, element) {
  element.setAttribute("role", "group");
  const text = document.createElement("p");
  text.className = "notice-text";
  text.textContent = row.type === ROW.kManualInterruptedTips ?
      "You stopped this answer." : "The answer was interrupted.";
  element.appendChild(text);
  bindInterruptedTip(view, row.id, element).catch(() => {});
}

// The row `element` of a security notice, hidden until its text comes.
export function showSecurityNotice(view, row, element) {
  element.setAttribute("role", "note");
  element.setAttribute("aria-label", "Notice about this answer");
  element.hidden = true;
  bindSecurityNotice(view, row.id, element).catch(() => {});
}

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
    tips: (v) => {
      const reloading = Number(numberOf(v && v.type)) === RELOADING;
      button.dataset.reloading = String(reloading);
      button.textContent = reloading ? "Reloading\u2026" : "Continue";
      button.setAttribute("aria-busy", String(reloading));
      page.showControls();
    },
    toast: (v) => {
      if (view === page.current()) showToast(v);
    },
  });
  if (view !== page.current()) {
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
  if (view !== page.current()) return;
  const text = document.createElement("p");
  text.className = "notice-text";
  element.appendChild(text);
  const notice = await create(ChatASecurityTipsViewModel, {
    tips: (v) => {
      if (typeof v !== "string") return;
      // Server text: set as text, never as markup.
      text.textContent = v;
      element.hidden = !v;
      page.follow();
    },
  });
  if (view !== page.current()) {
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
export async function markNewestAnswer(view) {
  const answers = Array.from(view.rows.values()).filter(
      (e) => e.classList.contains("answer"));
  const newest = answers[answers.length - 1];
  if (!newest || newest === view.marked) return;
  if (view.marked) view.marked.classList.remove("newest");
  view.marked = newest;
  if (!view.newContext) {
    view.newContext = create(ChatNewContextTipsViewModel, {
      type: (v) => {
        view.newestIsLast = Number(numberOf(v)) === LAST_MESSAGE;
        if (view.marked) {
          view.marked.classList.toggle("newest", view.newestIsLast);
        }
      },
    });
    view.newContext.then((m) => keepFor(view, m), () => {});
  }
  const model = await view.newContext;
  if (view !== page.current() || view.marked !== newest) return;
  await act(model, "Bind", {c_id: view.id, msg_id: newest.messageId});
  // A Bind that leaves the value as it was is not sent again.
  if (view.marked === newest) {
    newest.classList.toggle("newest", view.newestIsLast === true);
  }
}
