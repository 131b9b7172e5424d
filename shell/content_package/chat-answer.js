// An answer of the transcript: its text as it streams (an answer item,
// type 6, and the markdown view model of its first text entity, type 7),
// under it what the service said about it (one markdown view model for
// each later text entity, shown as plain text),
// the thinking it shows until its first words, and under it once finished
// the tool bar (type 9: copy, like, dislike, share) beside the page's own
// "Read aloud" (read-aloud.js), "Add to favorites" (kFavorite) and
// "Regenerate" (kChat). The copy, the library's buttons and their marks are
// shared with the rows' menus.
//
// setUpAnswers(page) hands in what the answers need of the page:
//   current()      the conversation on screen (its view), or null;
//   streaming()    whether an answer streams now;
//   follow()       the transcript kept at its end for a reader there;
//   showControls() the page's controls shown for what now runs;
//   askError(text) a line above the box ("" clears it);
//   run(prefix, promise) a request of the tool bar, refused in the words
//                  `prefix` starts;
//   showCheckbox(element, state, model, label) a row's multi-select box.
import {
  ChatAItemToolbarViewModel,
  ChatAItemViewModel,
  ChatAMarkdownViewModel,
  ChatEnums,
  FavoriteBizModel,
  numberValue as numberOf,
} from "./model-ids.js";
import {invoke} from "./bridge.js";
import {
  CHAT_AGENT,
  SAFE_ID,
  act,
  asyncCall,
  chatAsync,
  chatOptions,
  create,
  keepFor,
  messageOf,
  release,
} from "./model-calls.js";
import {
  endReveal,
  keepShown,
  revealAnswer,
  showEnded,
} from "./answer-reveal.js";
import {questionText, setQuestion} from "./chat-input.js";
import {readAloud} from "./read-aloud.js";
import {showStatusToast, showToast} from "./chat-tips.js";

const TEXT_ENTITY = ChatEnums.EntityItemType.kText;
const SECURITY_ENTITY = ChatEnums.EntityItemType.kSecurity;
export const BUTTON = ChatEnums.ButtonId;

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
// How long a copy waits for a text the library already sent once (an
// unchanged state is not sent again).
const COPY_WAIT_MS = 400;
// The most characters of a service's note about an answer (why it failed,
// where it was stopped) that the page shows. A real note is a sentence;
// the service may send far more, which no one reads in a line under the
// answer and which would only bury the answer's own text.
const NOTE_MAX_CHARS = 2000;
// The line above the box under a failed answer that says why it failed.
const ASK_AGAIN = " Ask again, or regenerate it.";

let page = null;

export function setUpAnswers(hooks) {
  if (!page) {
    // The chat list tells the page when the answer's stream ended: its end
    // shows then, not in the next frame.
    window.addEventListener("tavelin:answer-finished", () => showEnded());
  }
  page = hooks;
}

// Fills the answer row `element` of the list's row `row`, and binds it.
export function showAnswer(view, row, element) {
  element.setAttribute("aria-label", "Answer");
  element.messageId = row.id;
  element.contentIndex = 0;
  element.tabIndex = 0;
  // The first answer row after a question was sent answers it; should it
  // fail before any text, the question goes back into the box.
  element.unanswered = view.unanswered || "";
  view.unanswered = "";
  // An answer that comes while the page waits for one (to a question just
  // sent, a regenerate, a stream that runs) is shown as the stream it is,
  // even when its stream ended before its first text reached the page.
  element.live = !!element.unanswered || !!view.repeat || page.streaming();
  const text = document.createElement("div");
  text.className = "markdown";
  element.appendChild(text);
  // An answer taken up again (Continue) comes back under its own id: it
  // keeps the words it had, and what follows them is added under them.
  const kept = view.kept ? view.kept.get(row.id) : undefined;
  if (kept) {
    view.kept.delete(row.id);
    element.keptText = kept;
    element.dataset.markdown = kept;
    element.live = true;
    keepShown(text, kept);
  }
  // The answer to a question just sent, a regenerated one and one taken
  // up again think in their place until their (next) words; an older
  // answer read back never does.
  if (element.unanswered || view.repeat || kept) {
    element.appendChild(thinkingIndicator());
  }
  // What the service said about the answer (its later text entities: why
  // it failed, where it was stopped) shows under the text it kept.
  const notes = document.createElement("div");
  notes.className = "answer-notes";
  element.appendChild(notes);
  element.notes = notes;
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
  // A row the list no longer holds takes its reading with it; a closed
  // conversation lets all its models go, this one among them.
  element.dispose = () => {
    const at = view.models.indexOf(element.readAloudModel);
    if (at >= 0) view.models.splice(at, 1);
    element.readAloud.dispose();
  };
  bindAnswer(view, row.id, element, text, view.rows.size).catch((e) => {
    element.dataset.failed = "true";
    element.showFailure("The answer cannot be shown: " + messageOf(e));
  });
}

// The answer `answer` was stopped or broke off: it thinks no longer.
export function markCut(answer) {
  answer.dataset.cut = "true";
  endThinking(answer);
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
export function endThinking(answer) {
  const within = answer || document.getElementById("transcript");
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
  bar.appendChild(versionSwitcher(answer));
  const actions = document.createElement("span");
  actions.className = "actions";
  bar.appendChild(actions);
  answer.actions = actions;
  // Read aloud comes beside them, with the answer's own player.
  const reading = readAloud({
    agentId: CHAT_AGENT,
    conversationId: () => view.id,
    messageId: () => answer.messageId,
    contentIndex: () => answer.contentIndex || 0,
    onModel: (model) => {
      answer.readAloudModel = model;
      keepFor(view, model);
    },
    onLayout: () => {
      if (view === page.current()) page.follow();
    },
  });
  answer.readAloud = reading;
  bar.appendChild(reading.element);
  answer.announce = (text) => {
    announce.textContent = text;
    announce.title = text;
    setTimeout(() => {
      if (announce.textContent === text) announce.textContent = "";
    }, 3000);
  };
  favoriteButton(view, answer, button);
  const regenerate = button("regenerate", "Regenerate",
                            "Write this answer again", () => {
    const text = answer.questionText();
    if (!text) return;
    // The chat model puts the new answer after the old one under the same
    // question (its repeat of the question stays hidden). On screen the new
    // answer takes the old one's place.
    view.repeat = {question: view.lastQuestion};
    // The new answer takes this one's place: it is read no longer.
    answer.readAloud.stop();
    page.run("The answer was not regenerated: ",
        chatAsync("RegenerateMessage", {conversation_id: view.id,
                                        options: chatOptions(text)})
            .catch((e) => {
              // No new answer comes: the old answer stays.
              view.repeat = null;
              throw e;
            }));
  });
  regenerate.setAttribute("aria-label", "Regenerate");
  regenerate.dataset.short = "\u21bb";
  bar.appendChild(announce);
  return bar;
}

// "< 2 / 3 >" before the tool bar of an answer that was regenerated: each
// version is a content of the answer, and the reader picks which one shows.
function versionSwitcher(answer) {
  const box = document.createElement("span");
  box.className = "versions";
  box.setAttribute("role", "group");
  box.setAttribute("aria-label", "Versions of this answer");
  box.hidden = true;
  const step = (cls, label, symbol, by) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = cls;
    b.textContent = symbol;
    b.title = label;
    b.setAttribute("aria-label", label);
    b.addEventListener("click", () => {
      if (answer.showVersion) answer.showVersion((answer.contentIndex || 0) + by);
    });
    return b;
  };
  const prev = step("previous-version", "Previous version", "\u2039", -1);
  const position = document.createElement("span");
  position.className = "position";
  const next = step("next-version", "Next version", "\u203a", 1);
  box.append(prev, position, next);
  answer.versionParts = {box: box, prev: prev, position: position, next: next};
  return box;
}

function showVersions(answer) {
  const parts = answer.versionParts;
  if (!parts) return;
  const total = answer.versions || 1;
  const at = Math.min(answer.contentIndex || 0, total - 1);
  parts.box.hidden = total < 2;
  parts.position.textContent = (at + 1) + " / " + total;
  parts.position.setAttribute("aria-label",
                              "Version " + (at + 1) + " of " + total);
  parts.prev.disabled = at <= 0;
  parts.next.disabled = at >= total - 1;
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
const LIST_FAVORITES = FavoriteBizModel.async.FetchFavoriteInfoList;
const ANSWER_FAVORITE = 1;
const EXCERPT_LENGTH = 200;

function excerpt(text) {
  // Cut between characters, never inside one.
  const flat = Array.from(String(text || "").replace(/\s+/g, " ").trim());
  return flat.length > EXCERPT_LENGTH ?
      flat.slice(0, EXCERPT_LENGTH - 1).join("") + "\u2026" : flat.join("");
}

// The text of the version `answer` shows, as a reader reads it.
function answerWords(answer) {
  const source = answer.dataset.markdown || answer.keptText || "";
  const render = window.answerMarkdown;
  return render && typeof render.plainText === "function" ?
      render.plainText(source) : source;
}

// Which answers of the conversation `view` are saved, as a map from
// "message id:version" to the favorite's id: read from the newest page of
// saved answers (the ext each was saved with names its conversation,
// message and version) once per conversation shown, and kept up to date by
// this page's own saves and removals. An answer saved further back than
// that page shows as not saved; saving it again adds a second favorite,
// which the favorites page lists and removes like any other.
function savedAnswers(view) {
  if (!view.savedAnswers) {
    view.savedAnswers = favoriteCall(LIST_FAVORITES, {
      type: ANSWER_FAVORITE, force_reload: true}).then((reply) => {
      const saved = new Map();
      const list = reply.suc === true && Array.isArray(reply.data) ?
          reply.data : [];
      for (const favorite of list) {
        if (!favorite || typeof favorite.favorite_id !== "string" ||
            !favorite.favorite_id) {
          continue;
        }
        let ext = null;
        try {
          ext = typeof favorite.ext === "string" ? JSON.parse(favorite.ext) :
              favorite.ext;
        } catch (e) {
          ext = null;
        }
        if (!ext || typeof ext !== "object" || ext.conversation_id !== view.id ||
            typeof ext.message_id !== "string") {
          continue;
        }
        saved.set(savedKey(ext.message_id, ext.content_index),
                  favorite.favorite_id);
      }
      return saved;
    });
  }
  return view.savedAnswers;
}

function savedKey(messageId, contentIndex) {
  return messageId + ":" + (Number(numberOf(contentIndex)) || 0);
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
    fav.dataset.short = saved ? "\u2605" : "\u2606";
    fav.title = saved ? "Saved to favorites; press to remove it" :
        "Add this answer to favorites";
    // Busy, it keeps the focus and only ignores clicks.
    fav.setAttribute("aria-busy", String(busy));
    fav.disabled = saved && !favoriteId;
  };
  const key = () => savedKey(answer.messageId, answer.contentIndex || 0);
  // Saved before (in this window or an earlier one), the version shown
  // says so and offers its removal.
  answer.refreshFavorite = () => {
    if (fav.hidden) return;
    const asked = key();
    savedAnswers(view).then((saved) => {
      if (busy || asked !== key()) return;
      favoriteId = saved.get(asked) || "";
      show(!!favoriteId);
    });
  };
  answer.offerFavorite = () => {
    fav.hidden = !(SAFE_ID.test(view.id || "") &&
                   typeof answer.messageId === "string" && answer.messageId);
    answer.refreshFavorite();
  };
  async function toggle() {
    if (busy) return;
    const saved = fav.getAttribute("aria-pressed") === "true";
    if (saved && !favoriteId) return;
    busy = true;
    show(saved);
    if (!saved) {
      // The answer's own words, from its Markdown: the shown element also
      // holds the labels of its code blocks' controls.
      const words = answerWords(answer);
      const ext = {
        conversation_ids: [view.id],
        conversation_id: view.id,
        message_id: answer.messageId,
        content_index: answer.contentIndex || 0,
        question: excerpt(answer.questionText()),
        excerpt: excerpt(words),
      };
      const reply = await favoriteCall(ADD_FAVORITE, {
        type: ANSWER_FAVORITE, agent_id: CHAT_AGENT, ext: JSON.stringify(ext)});
      busy = false;
      if (reply.suc === true) {
        const id = reply.data && reply.data.favorite_id;
        favoriteId = typeof id === "string" ? id : "";
        if (favoriteId) {
          const savedAs = key();
          savedAnswers(view).then((saved) => saved.set(savedAs, favoriteId));
        }
        show(true);
        if (view === page.current()) showStatusToast("Added to favorites");
      } else {
        show(false);
        answer.announce("Not added to favorites: " + refusal(reply));
      }
    } else {
      const reply = await favoriteCall(DELETE_FAVORITES, [favoriteId]);
      busy = false;
      if (reply.suc === true) {
        const removed = favoriteId;
        savedAnswers(view).then((saved) => {
          for (const [at, id] of saved) {
            if (id === removed) saved.delete(at);
          }
        });
        favoriteId = "";
        show(false);
        if (view === page.current()) showStatusToast("Removed from favorites");
      } else {
        show(true);
        answer.announce("Not removed from favorites: " + refusal(reply));
      }
    }
  }
}

// An answer row gets an answer item, and its first text entity a markdown
// view model whose text is rendered as it grows, once per frame.
async function bindAnswer(view, messageId, element, text, itemIndex) {
  // The content and text entity the markdown view model shows.
  let boundTo = "";
  const bindText = (contentIndex, entityId) => {
    const key = contentIndex + ":" + entityId;
    if (key === boundTo) return;
    const again = boundTo !== "";
    boundTo = key;
    // Another version starts afresh in the same element.
    if (again) endReveal(text);
    markdown.then((model) => act(model, "Bind", {
      conversation_id: view.id, msg_id: messageId,
      content_index: contentIndex, entity_id: entityId})).catch((e) => {
      element.showFailure("The answer cannot be shown: " + messageOf(e));
    });
  };
  // The item reads its newest content; a reader may pick an older one.
  let newest = 0;
  let followNewest = true;
  element.showVersion = (index) => {
    if (index < 0 || index >= (element.versions || 1)) return;
    followNewest = index === newest;
    element.contentIndex = index;
    showVersions(element);
    if (element.textEntity !== undefined) bindText(index, element.textEntity);
    notes.rebind(index);
    if (element.onVersion) element.onVersion(index);
    if (element.refreshFavorite) element.refreshFavorite();
  };
  const notes = answerNotes(view, messageId, element);
  const markdown = create(ChatAMarkdownViewModel, {
    markdown: (v) => {
      if (view !== page.current() || !v || typeof v.markdown !== "string") return;
      // A continued answer's stream repeats the words it had before it
      // adds to them: it thinks until the first new ones.
      const kept = element.keptText || "";
      if (kept && v.markdown.length <= kept.length && kept.startsWith(v.markdown)) {
        return;
      }
      element.keptText = "";
      element.dataset.markdown = v.markdown;
      if (v.markdown) {
        element.unanswered = "";
        endThinking(element);
        element.showFailure("");
        // The question went back into the box when the answer broke off
        // before its first words; once they come after all (the answer was
        // taken up again), the question is answered and leaves the box
        // unless it was edited since.
        if (element.returned && view === page.current() &&
            questionText() === element.returned) {
          setQuestion("");
        }
        element.returned = "";
      }
      revealAnswer(text, v.markdown, {
        streaming: () => page.streaming(),
        live: element.live,
        onScreen: () => view === page.current(),
        busy: element,
        done: () => {
          page.follow();
          page.showControls();
        },
      });
    },
  });
  markdown.catch(() => {});
  const item = await create(ChatAItemViewModel, {
    entities: (v) => {
      const entities = (v && v.entities) || v;
      let found = false;
      const later = [];
      for (const entity of Array.isArray(entities) ? entities : []) {
        if (entity.type === SECURITY_ENTITY && element.onSecurityEntity) {
          element.onSecurityEntity(Number(numberOf(entity.id)));
        }
        if (entity.type === SECURITY_ENTITY) {
          element.securityEntity = Number(numberOf(entity.id));
        }
        if (entity.type === TEXT_ENTITY && found) {
          later.push(Number(numberOf(entity.id)));
        }
        if (entity.type !== TEXT_ENTITY || found) continue;
        found = true;
        // The entities are the newest content's; an older version shown
        // has its text at the same place.
        element.textEntity = numberOf(entity.id);
        bindText(followNewest ? newest : element.contentIndex,
                 element.textEntity);
      }
      notes.show(later, followNewest ? newest : element.contentIndex);
    },
    loading_exception: (value) => {
      const failed = value === true;
      if (failed) endThinking(element);
      element.dataset.failed = failed ? "true" : "false";
      element.classList.toggle("failed", failed);
      element.showFailure(failed && !element.dataset.markdown &&
                          !notes.any() ? "The answer could not be loaded." : "");
      if (failed && view.lastQuestion) {
        // A failed answer that says why (its note) is not one that could
        // not be loaded: the line above the box gives its reason.
        const why = notes.first();
        page.askError(why ? why + ASK_AGAIN :
                      "The answer could not be loaded." + ASK_AGAIN);
      }
      if (failed && element.unanswered && view === page.current() &&
          !questionText()) {
        setQuestion(element.unanswered);
        element.returned = element.unanswered;
      }
      if (failed) element.unanswered = "";
      page.showControls();
    },
    message_content_info: (v) => {
      if (!v) return;
      // A regenerated answer holds each version as a content of its own.
      newest = Number(numberOf(v.current_content_index)) || 0;
      element.versions = Math.max(1, Number(numberOf(v.total_content_count)) || 1);
      if (followNewest || element.contentIndex >= element.versions) {
        element.contentIndex = newest;
        followNewest = true;
      }
      showVersions(element);
      if (element.refreshFavorite) element.refreshFavorite();
    },
    show_toolbar: (value) => {
      if (view !== page.current() || value !== true) return;
      showAnswerToolbar(view, element).catch((e) => {
        element.announce("The answer's actions are not available: " +
                         messageOf(e));
      });
    },
    checkbox_state: (value, model) =>
      page.showCheckbox(element, value, model,
                   "Select this answer"),
  });
  markdown.then((m) => keepFor(view, m), () => {});
  if (!keepFor(view, item)) return;
  await act(item, "Bind", {conversation_id: view.id, msg_id: messageId,
                           item_index: itemIndex});
}
// The notes of the answer row `element`: each text entity after the
// answer's own text is what the service said about the answer (its error
// text, the notice of an answer stopped at its bound), shown as a line of
// plain text of its own under the answer's text, in the order of the
// entities, through a markdown view model bound to that entity.
function answerNotes(view, messageId, element) {
  const shown = new Map();  // entity id -> {line, model, text}
  let contentIndex = 0;
  const order = () => {
    const ids = [...shown.keys()].sort((a, b) => a - b);
    element.notes.replaceChildren(...ids.map((id) => shown.get(id).line));
  };
  const bind = (id, note) => note.model.then((model) => act(model, "Bind", {
    conversation_id: view.id, msg_id: messageId,
    content_index: contentIndex, entity_id: id})).catch((e) => {
    element.showFailure("The answer cannot be shown: " + messageOf(e));
  });
  const add = (id) => {
    const line = document.createElement("p");
    line.className = "error answer-note";
    line.hidden = true;
    const note = {line: line, text: "", model: null};
    note.model = create(ChatAMarkdownViewModel, {
      markdown: (v) => {
        if (!v || typeof v.markdown !== "string") return;
        const chars = Array.from(v.markdown.trim());
        note.text = chars.length > NOTE_MAX_CHARS ?
            chars.slice(0, NOTE_MAX_CHARS - 1).join("") + "\u2026" :
            chars.join("");
        // Server text: set as text, never as markup.
        line.textContent = note.text;
        line.hidden = !note.text;
        if (!note.text) return;
        endThinking(element);
        element.showFailure("");
        if (element.dataset.failed === "true" && view.lastQuestion &&
            view === page.current() && note === firstNote()) {
          page.askError(note.text + ASK_AGAIN);
        }
      },
    });
    note.model.then((m) => keepFor(view, m), () => {});
    shown.set(id, note);
    bind(id, note);
  };
  const drop = (id) => {
    const note = shown.get(id);
    shown.delete(id);
    note.model.then((model) => {
      const at = view.models.indexOf(model);
      if (at >= 0) view.models.splice(at, 1);
      release(model);
    }, () => {});
  };
  const firstNote = () => {
    const ids = [...shown.keys()].sort((a, b) => a - b);
    return ids.map((id) => shown.get(id)).find((n) => n.text) || null;
  };
  return {
    // The entities `ids` of content `index` are the answer's notes now.
    show(ids, index) {
      for (const id of [...shown.keys()]) {
        if (!ids.includes(id)) drop(id);
      }
      const moved = index !== contentIndex;
      contentIndex = index;
      for (const id of ids) {
        if (!shown.has(id)) add(id);
        else if (moved) bind(id, shown.get(id));
      }
      order();
    },
    // Another version is shown: its notes are at the same places.
    rebind(index) {
      if (index === contentIndex) return;
      contentIndex = index;
      for (const [id, note] of shown) bind(id, note);
    },
    any: () => shown.size > 0,
    first: () => {
      const note = firstNote();
      return note ? note.text : "";
    },
  };
}

// Copy through a tool bar or menu: the library fills its copy text, which
// goes to the clipboard. A text equal to the last one is not sent again, so
// after a short wait the last one is taken.
export function copier(onDone) {
  const copy = {last: null, pending: false, timer: 0};
  copy.onText = (text) => {
    if (typeof text !== "string") return;
    copy.last = text;
    if (copy.pending) copy.write();
  };
  copy.write = () => {
    copy.pending = false;
    clearTimeout(copy.timer);
    invoke("plugin:clipboard-manager|write_text", {text: copy.last || ""})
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
export function offered(list) {
  return (Array.isArray(list) ? list : [])
      .map((b) => ({id: Number(numberOf(b && b.id)), enable: b && b.enable}))
      .filter((b) => BUTTON_LABELS.has(b.id));
}

// A button of the library's list; like and dislike are toggles.
export function actionButton(id, enable, onClick) {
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
  element.readAloud.show();
  const marks = {};
  let model = null;
  const copy = copier(element.announce);
  model = await create(ChatAItemToolbarViewModel, {
    buttons: (v) => {
      const list = (v && v.buttons) || [];
      const buttons = offered(list).map((b) => actionButton(b.id, b.enable, () => {
        if (b.id === BUTTON.kCopy) copy.start();
        // Choosing what to share keeps this bar where it is on screen.
        if (b.id === BUTTON.kShare) view.sharedFrom = element;
        act(model, "ButtonClick", {id: b.id}).catch((e) => {
          element.announce("Not done: " + messageOf(e));
        });
      }));
      element.actions.replaceChildren(...buttons);
      for (const [id, state] of Object.entries(marks)) {
        showMark(element.actions, id, state);
      }
      page.follow();
    },
    copy_text: (value) => copy.onText(value),
    like_data: (value) => {
      marks[BUTTON.kLike] = value;
      showMark(element.actions, BUTTON.kLike, marks[BUTTON.kLike]);
    },
    dislike_data: (value) => {
      marks[BUTTON.kDislike] = value;
      showMark(element.actions, BUTTON.kDislike, marks[BUTTON.kDislike]);
    },
    toast: (value) => showToast(value),
  });
  element.toolbarModel = model;
  if (!keepFor(view, model)) return;
  // Copy, like and share act on the version shown.
  element.onVersion = (index) => {
    act(model, "Active", {conversation_id: view.id, msg_id: element.messageId,
                          content_index: index, item_index: -1})
        .catch(() => {});
  };
  await act(model, "Active", {
    conversation_id: view.id, msg_id: element.messageId,
    content_index: element.contentIndex || 0, item_index: -1});
}
