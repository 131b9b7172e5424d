// The photo-answer page: one photo question answered as it streams, then
// follow-ups and a stop; each finished answer can be read aloud
// (read-aloud.js), and the answer to the photo is checked as homework: the
// evaluation the server makes of it shows under that answer (type 51).
// Everything comes from the library's view models
// through the shell's commands (bridge.js: view models made, observed
// and acted on); the page makes no request of its own. The picture it
// shows is the copy in this package; the library is handed the service's
// address of it, which the page never loads.
import {
  ChatAItemViewModel,
  ChatAMarkdownViewModel,
  ChatEnums,
  ChatListViewModel,
  ChatTypeModel,
  PhotoAnswerConversationViewModel,
  PhotoAnswerEnums,
  PhotoAnswerInputViewModel,
  PhotoAnswerListViewModel,
  PhotoCorrectViewModel,
  methodId,
  numberValue as numberOf,
  stateValue,
} from "./model-ids.js";
import {act, call, createViewModel, invoke, observe, shell} from "./bridge.js";
import {revealAnswer, showEnded} from "./answer-reveal.js";
import {readAloud} from "./read-aloud.js";

// View-model types, their actions and states, from the model tables.
const QUESTIONS = PhotoAnswerListViewModel;
const ANSWER_PAGE = PhotoAnswerConversationViewModel;
const INPUT = PhotoAnswerInputViewModel;
const CHAT_LIST = ChatListViewModel;
const ANSWER_ITEM = ChatAItemViewModel;
const MARKDOWN = ChatAMarkdownViewModel;
const CORRECTION = PhotoCorrectViewModel;

// Row kinds of the chat list and entity kinds of an answer.
const ROW = ChatEnums.MessageMetadataType;
const TEXT_ENTITY = ChatEnums.EntityItemType.kText;
const IMAGE_MEDIA = PhotoAnswerEnums.MultiMediaType.kImage;
const TEXT_INPUT = PhotoAnswerEnums.InputMode.kText;

const AGENT_ID = "photo-agent";
const CHAT_MODEL_ID = "photo-model";
const SKILL_ID = "unique-skill-shoot-answer-new";
// The sample question of this page. Its picture is already stored by the
// service, so the library sends the address and uploads nothing.
const SAMPLE = {
  prompt: "What is shown in this photo?",
  picture: "https://127.0.0.1/photo-answer/sample.png",
  width: 640,
  height: 480,
};

const $ = (id) => document.getElementById(id);
const models = {};  // the page's view models, made once in start()
const streaming = {list: false, input: false};
// Chat-list rows by kind and id (a tips row may share its answer's id).
const rows = new Map();
const askedTexts = [];   // follow-ups whose question row is still to come
let conversationId = "";
// The answer to the photo question itself (the first answer of the
// conversation): the one the photo's correction belongs to.
let photoAnswerId = "";

// Only what a person must act on shows in the lead line; it is hidden
// otherwise.
function status(text) {
  $("status").textContent = text;
  $("status").hidden = !text;
}

// The conversation follows new text while its reader is at its end; one
// who scrolled up to read stays where they are.
let following = true;
function atEnd() {
  const s = $("scroller");
  return s.scrollHeight - s.scrollTop - s.clientHeight < 24;
}
function follow() {
  if (following) $("scroller").scrollTop = $("scroller").scrollHeight;
}

function valueOf(payload, name) {
  return stateValue(payload && payload.data, name);
}

// A view model of `vm`, its states observed by name; each observer gets
// the state's payload and the view model.
async function create(vm, observers) {
  const model = await createViewModel(vm);
  await Promise.all(Object.entries(observers).map(
      ([name, onState]) => observe(model, name,
                                   (value, payload) => onState(payload, model))));
  return model;
}

function lastAnswerFailed() {
  const answers = document.querySelectorAll(".turn.answer");
  const last = answers[answers.length - 1];
  return !!last && last.dataset.failed === "true";
}

function showStreaming() {
  const on = streaming.list || streaming.input;
  // An answer whose stream just ended shows its end now.
  if (!on) showEnded();
  const line = $("streaming");
  line.dataset.streaming = on ? "true" : "false";
  line.hidden = !on;
  $("stop").disabled = !on;
  $("send").disabled = on || !conversationId;
  $("follow-up").disabled = !conversationId;
  if (lastAnswerFailed() && !on) {
    status("The answer could not be loaded. Ask again below.");
  } else {
    status("");
  }
  follow();
}

function addRow(row) {
  const element = document.createElement("div");
  element.className = "turn";
  rows.set(row.type + ":" + row.id, element);
  $("conversation").appendChild(element);
  if (row.type === ROW.kQText) {
    element.classList.add("asked");
    element.textContent = askedTexts.shift() || "";
  } else if (row.type === ROW.kAnswer) {
    element.classList.add("answer");
    if (!photoAnswerId) photoAnswerId = row.id;
    bindAnswer(row.id, element).catch(
        (e) => status("The answer cannot be shown: " + e.message));
  } else if (row.type === ROW.kManualInterruptedTips) {
    element.classList.add("notice");
    element.textContent = "Stopped.";
  } else if (row.type === ROW.kInterruptedTips) {
    element.classList.add("notice");
    element.textContent = "The answer was interrupted.";
  }
}

function onRows(payload) {
  const list = valueOf(payload, "metadata_list") || {};
  for (const row of list.metadata_list || []) {
    if (!rows.has(row.type + ":" + row.id)) addRow(row);
  }
  showStreaming();
}

// An answer row gets an answer item, and its first text entity a markdown
// view model whose text is shown as it grows.
// The text's markdown view model is made while the answer item is bound,
// so that the text shows as soon as the item announces it.
async function bindAnswer(messageId, element) {
  let bound = false;
  const markdown = createMarkdown(element);
  markdown.catch(() => {});
  const item = await create(ANSWER_ITEM, {
    entities: (payload) => {
      const v = valueOf(payload, "entities");
      const entities = (v && v.entities) || v;
      for (const entity of Array.isArray(entities) ? entities : []) {
        if (entity.type !== TEXT_ENTITY || bound) continue;
        bound = true;
        bindText(markdown, messageId, numberOf(entity.id)).catch(
            (e) => status("The answer cannot be shown: " + e.message));
      }
    },
    loading_exception: (payload) => {
      const failed = valueOf(payload, "loading_exception") === true;
      element.dataset.failed = failed ? "true" : "false";
      showStreaming();
    },
    // The library shows an answer's tools once the answer is finished.
    show_toolbar: (payload) => {
      if (valueOf(payload, "show_toolbar") === true) {
        offerReadAloud(messageId, element);
        if (messageId === photoAnswerId) {
          offerCorrection(messageId, element).catch((e) => note(
              "the photo's check is not shown: " + ((e && e.message) || e)));
        }
      }
    },
  });
  await act(item, "Bind", {conversation_id: conversationId, msg_id: messageId,
                      item_index: -1});
}

// The answer's read-aloud control, under it: the answer's element holds
// only its rendered text.
function offerReadAloud(messageId, element) {
  if (element.readAloud) return;
  const control = readAloud({
    agentId: AGENT_ID,
    conversationId: () => conversationId,
    messageId: () => messageId,
    onLayout: follow,
  });
  const tools = document.createElement("div");
  tools.className = "answer-tools";
  tools.appendChild(control.element);
  element.after(tools);
  element.readAloud = control;
  element.tools = tools;
  control.show();
}

// A line in the application's log for what the page drops without a word
// on screen.
function note(message) {
  invoke("log", {level: 4, location: "photo-answer", message: message})
      .catch(() => {});
}

// The trace of the answer `messageId`, which the server's evaluation is
// made for; "" when the chat model does not know it.
async function traceOf(messageId) {
  const params = {conversation_id: conversationId, msg_id: messageId,
                  content_idx: 0};
  try {
    const found = await call(
        ChatTypeModel, methodId(ChatTypeModel, "GetMessageContent", params),
        params);
    const trace = found && found.content && found.content.trace_id;
    return typeof trace === "string" ? trace : "";
  } catch (e) {
    return "";
  }
}

// The homework check of the photo's answer: a line under the answer that
// shows the evaluation's text once the server has one (asked for now, made
// by the server when it has none yet, and announced when it is ready). The
// line stays hidden until then; its text is the server's, shown as text.
async function offerCorrection(messageId, element) {
  if (element.correction) return;
  const line = document.createElement("p");
  line.className = "correction";
  line.hidden = true;
  const label = document.createElement("span");
  label.className = "correction-label";
  label.textContent = "Checked";
  const value = document.createElement("span");
  value.className = "correction-value";
  line.append(label, value);
  // Under the answer, after its tools, which stay right under its text.
  (element.tools || element).after(line);
  element.correction = line;
  const model = await create(CORRECTION, {
    subTitle: (payload) => {
      const text = valueOf(payload, "subTitle");
      value.textContent = typeof text === "string" ? text : "";
      line.hidden = !value.textContent;
      follow();
    },
  });
  await act(model, "GetEvaluationInfo", {
    conversation_id: conversationId, message_id: messageId,
    img_url: SAMPLE.picture, trace_id: await traceOf(messageId)});
}

function createMarkdown(element) {
  return create(MARKDOWN, {
    markdown: (payload) => {
      const v = valueOf(payload, "markdown");
      if (v && typeof v.markdown === "string") {
        // The source stays with the element (what a copy takes).
        element.dataset.markdown = v.markdown;
        // Every answer here is to a question this page asked.
        revealAnswer(element, v.markdown, {
          streaming: () => streaming.list || streaming.input,
          live: true,
          busy: element,
          done: follow,
        });
      }
    },
  });
}

async function bindText(markdown, messageId, entityId) {
  await act(await markdown, "Bind", {conversation_id: conversationId,
                                msg_id: messageId, content_index: 0,
                                entity_id: entityId});
}

function newConversationId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return "photo-" +
      Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function start() {
  models.questions = await create(QUESTIONS, {});
  models.answerPage = await create(ANSWER_PAGE, {});
  models.input = await create(INPUT, {
    is_streaming: (payload) => {
      streaming.input = valueOf(payload, "is_streaming") === true;
      showStreaming();
    },
  });
  models.chatList = await create(CHAT_LIST, {
    is_streaming: (payload) => {
      streaming.list = valueOf(payload, "is_streaming") === true;
      showStreaming();
    },
    metadata_list: onRows,
  });
  await act(models.questions, "InitReportData", {
    source: 1, agent_id: AGENT_ID, chat_model_id: CHAT_MODEL_ID,
    page_id: "photo_answer", refer_page_id: "launch", trid: ""});
  await act(models.input, "InitChatOptions", {chat_model_id: CHAT_MODEL_ID});

  conversationId = newConversationId();
  await act(models.chatList, "Active", {conversation_id: conversationId,
                                    need_hold_interrupted_tips: true});
  await act(models.answerPage, "Active", {conversation_id: conversationId});
  await act(models.answerPage, "BindInput", {});

  $("question").textContent = SAMPLE.prompt;
  await act(models.questions, "InitQuestions", {
    questions: {questions: [{
      conversation_id: conversationId,
      params: {
        agent_id: AGENT_ID,
        model_id: CHAT_MODEL_ID,
        display_prompt: SAMPLE.prompt,
        medias: {type: IMAGE_MEDIA, width: SAMPLE.width, height: SAMPLE.height,
                 url: SAMPLE.picture},
        skill_option: {skill_id: SKILL_ID},
        model_ext_info: {model_id: CHAT_MODEL_ID, supportFunctions: []},
        main_conversation_info: {cid: "", question_msg_id: "",
                                 answer_msg_id: ""},
        edu_chat_options: {right_answer_count: 0, is_oral_all_right: false},
        imageQuestionSource: 0,
        image_question_scene: 0,
      },
    }]},
    preload_count: 1,
  });
  showStreaming();
}

function askFollowUp(event) {
  event.preventDefault();
  const input = $("follow-up");
  const text = input.value.trim();
  if (!text || !conversationId) return;
  askedTexts.push(text);
  input.value = "";
  following = true;
  act(models.input, "StartQuery", {
    mode: TEXT_INPUT,
    text: text,
    main_conversation_info: {cid: "", question_msg_id: "",
                             answer_msg_id: ""},
  }).catch((e) => status("The question was not sent: " + e.message));
}

if (shell) {
  $("ask").addEventListener("submit", askFollowUp);
  $("scroller").addEventListener("scroll", () => { following = atEnd(); });
  // A reader at the end stays there when the window changes size.
  window.addEventListener("resize", follow);
  // Links in answers open in the browser; the page itself never navigates.
  window.answerMarkdown.guardLinks($("conversation"), (url) => {
    shell.invoke("plugin:opener|open_url", {url: url}).catch(
        (e) => status("The link was not opened: " + e.message));
  });
  window.answerMarkdown.warmUp("turn answer");
  $("stop").addEventListener("click", () => {
    act(models.input, "StopQuery", {}).catch(
        (e) => status("The answer was not stopped: " + e.message));
  });
  start().catch((e) => status("The question was not asked: " + e.message));
} else {
  status("This page needs the Tavelin shell.");
}
