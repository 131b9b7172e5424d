// The chat window: one conversation open, its questions and answers as
// they stream, and the question box; the list of the user's conversations
// beside it is history.js's, told here which one is open and which one a
// question was just asked in. This module puts the page together: start-up
// and sign-in, the side pane, the keys and the controls, and asking and
// stopping, which go to the kChat type model. Its parts are modules of their
// own: the transcript (chat-list.js), an answer in it (chat-answer.js), the
// tips and notices around it (chat-tips.js) and the input bar with the
// agent's skills (chat-input.js).
// Everything goes through the shell's command bridge (bridge.js); the page
// makes no request of its own.
import {ConversationSupportBizModel} from "./model-ids.js";
import {invoke, shell} from "./bridge.js";
import {
  CHAT_AGENT,
  SAFE_ID,
  asyncCall,
  chatAsync,
  chatOptions,
  messageOf,
  note as noteFrom,
} from "./model-calls.js";
import {
  MAX_QUESTION,
  chooseSkill,
  chosenSkill,
  countText,
  loadSkills,
  setQuestion,
} from "./chat-input.js";
import {endThinking} from "./chat-answer.js";
import {followUnsaved} from "./chat-tips.js";
import {followWebView, openAnswerLink} from "./answer-links.js";
import {openCall} from "./call.js";
import {
  follow,
  followEnd,
  isStreaming,
  leaveSelection,
  openConversation,
  openView,
  setUpList,
  showNoConversation,
  tellList,
} from "./chat-list.js";

const $ = (id) => document.getElementById(id);

const TITLE_LENGTH = 60;
// The conversation-support model's "create a conversation"; while that
// model is not built the page names its conversations itself.
const CONVERSATION_SUPPORT = ConversationSupportBizModel.name;
const CREATE_CONVERSATION =
    ConversationSupportBizModel.async.CreateConversation;
const CREATE_WAIT_MS = 3000;

// A line in the application's log for what the page drops or refuses
// without a word on screen; never the user's text.
function note(message) {
  noteFrom("chat", message);
}

// --- Conversations --------------------------------------------------------

function listStatus(text, isError) {
  $("list-status").textContent = text;
  $("list-status").classList.toggle("error", !!isError);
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

// --- The controls ------------------------------------------------------------

// A question or a tool bar's request is on its way.
let sending = false;

function status(text) {
  $("status").textContent = text;
  $("status").hidden = !text;
}

function askError(text) {
  $("ask-error").textContent = text;
  $("ask-error").hidden = !text;
}

function showControls() {
  const current = openView();
  const streaming = isStreaming();
  const box = $("question");
  const open = !!shell && signedIn;
  box.disabled = !open;
  $("new-conversation").disabled = !open;
  $("call").disabled = !open || !!call;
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

// the box.
function run(prefix, promise) {
  askError("");
  sending = true;
  showControls();
  promise.then(() => {}, (e) => askError(prefix + messageOf(e)))
      .finally(() => { sending = false; showControls(); });
}

// --- Asking -------------------------------------------------------------------

function startNewConversation() {
  showNoConversation();
  askError("");
  status("");
  showControls();
  $("question").focus();
  // A new conversation offers the agent's skills as they are now.
  if (signedIn) loadSkills().catch(() => {});
}

async function send() {
  const box = $("question");
  const text = box.value;
  const streaming = isStreaming();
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
    let view = openView();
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
      view = openView();
    } else {
      tellList("conversation-asked", {id: view.id, title: titleOf(text)});
    }
    setQuestion("");
    followEnd();
    view.loading = false;
    view.unanswered = text;
    const skill = chosenSkill();
    await chatAsync("GenerateMessage", {conversation_id: view.id,
                                        options: chatOptions(text, skill && skill.id)});
    // The skill was for this question; the next one is asked plainly.
    if (chosenSkill() === skill) chooseSkill(null);
  } catch (e) {
    if (openView()) openView().unanswered = "";
    endThinking(null);
    // The typed text is kept: back in the box unless something new is there.
    if (!box.value) setQuestion(text);
    askError("The question was not sent: " + messageOf(e));
  } finally {
    sending = false;
    showControls();
  }
}

function stop() {
  const current = openView();
  if (!isStreaming() || !current) return;
  run("The answer was not stopped: ",
      chatAsync("StopGenerateMessage", {conversation_id: current.id}));
}

// --- A voice call ---------------------------------------------------------------

// The call on screen, over the conversation, or null. The chat under it
// stays as it was (its transcript, its box, a streaming answer) and takes
// no input until the call is left.
let call = null;

function startCall() {
  if (call || !signedIn) return;
  const current = openView();
  const app = document.querySelector(".app");
  app.inert = true;
  call = openCall({
    host: $("call-host"),
    agentId: CHAT_AGENT,
    conversationId: current ? current.id : "",
    onLeave: () => {
      call = null;
      app.inert = false;
      showControls();
      $("call").focus();
    },
  });
  showControls();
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
    const info = await invoke("get_app_info", {});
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
    await invoke("login_success", {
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
  followUnsaved();
  // The history pane beside the chat loads once someone is signed in.
  window.dispatchEvent(new Event("tavelin:signed-in"));
}

async function start() {
  await waitForLibrary();
  status("");
  const user = await invoke("load_user_info", {});
  // The stored sign-in outlives the run, the library's does not: it hears
  // of the user again, or a restarted application would look signed in
  // and reach nothing.
  const restored = user && typeof user === "object" &&
      await invoke("login_success", {login_info: user}).then(
          () => true, () => false);
  if (!restored) {
    showSignIn(true);
    $("standin-sign-in").focus();
    return;
  }
  await ready();
}

function onKey(event) {
  // The call's layer has the keys while it is open.
  if (call) return;
  const current = openView();
  if (event.key === "Escape" && openPane) {
    event.preventDefault();
    closePane(true);
  } else if (event.key === "Escape" && current && current.editing) {
    event.preventDefault();
    leaveSelection();
  } else if (event.key === "Escape" && isStreaming()) {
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
      invoke("apply_theme_setting", {theme: b.dataset.theme}).then(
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
  $("call").addEventListener("click", startCall);
  $("new-conversation").addEventListener("click", startNewConversation);
  $("standin-sign-in").addEventListener("click", signInAsStandinUser);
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
    const current = openView();
    if (current && current.id === id) startNewConversation();
  });
  // "New conversation" in the tray's menu.
  shell.event.listen("bridge_api://tavelin_new_conversation", () => {
    note("new conversation from the tray");
    closePane(false);
    if (signedIn) startNewConversation();
  }).catch((e) => note("the tray's new conversation is not heard: " +
                       messageOf(e)));
  setUpPanes();
  setUpList({
    showControls: showControls,
    askError: askError,
    status: status,
    signedIn: () => signedIn,
    run: run,
  });
  // A link of an answer opens unless the server's check refuses it.
  const openLink = (url, link) => {
    const current = openView();
    const answer = link && link.closest ? link.closest(".answer") : null;
    openAnswerLink(url, current && current.id, answer, askError)
        .catch((e) => askError("The link was not opened: " + messageOf(e)));
  };
  window.answerMarkdown.guardLinks($("transcript"), openLink);
  followWebView(status, (url) => openLink(url, null))
      .catch((e) => note("the web view is not followed: " + messageOf(e)));
  window.answerMarkdown.warmUp("turn answer");
  countText();
  showControls();
  start().catch((e) => status("The chat cannot start: " + messageOf(e)));
} else {
  status("This page needs the Tavelin application.");
}
