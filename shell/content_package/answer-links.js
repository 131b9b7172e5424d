// Where a click on a link in an answer goes. A link of one of the
// application's trusted domains opens at once; any other is first put to
// the server's link check (the kWeb type model) with the trace of the
// answer it stands in, and one the server judges unsafe is not opened.
// A link that cannot be checked (no trace, the check failed or timed out)
// opens as before: the model answers it safe, only a verdict refuses.
//
// The chat page's web content also has its view model (the web view, type
// 47): the page makes one when it starts and shows what it is told through
// it, a short line (`toast_text`) and a page to open (`nav_url`, which takes
// the same road as a clicked link).
import {ChatTypeModel, WebTypeModel, WebViewViewModel, methodId} from
    "./model-ids.js";
import {call, invoke} from "./bridge.js";
import {CHAT_AGENT, SAFE_ID, asyncCall, create, messageOf, note} from
    "./model-calls.js";

// The server's check of the chat page's links: api/url/check/chat.
const CHECK_PATH = "chat";

function say(message) {
  note("answer-links", message);
}

// The trace of the answer `answer` (an answer element of the transcript)
// in conversation `conversationId`, or "" when there is none to ask for.
async function traceOf(conversationId, answer) {
  if (!answer || typeof conversationId !== "string" ||
      !SAFE_ID.test(conversationId) || typeof answer.messageId !== "string" ||
      !answer.messageId) {
    return "";
  }
  const params = {conversation_id: conversationId, msg_id: answer.messageId,
                  content_idx: answer.contentIndex || 0};
  try {
    const found = await call(
        ChatTypeModel, methodId(ChatTypeModel, "GetMessageContent", params),
        params);
    const trace = found && found.content && found.content.trace_id;
    return typeof trace === "string" ? trace : "";
  } catch (e) {
    say("the answer's trace is not known: " + messageOf(e));
    return "";
  }
}

async function trusted(url) {
  const params = {url: url};
  try {
    const answer = await call(
        WebTypeModel, methodId(WebTypeModel, "IsTrustedDomain", params),
        params);
    return !!answer && answer.is_trusted === true;
  } catch (e) {
    say("whether a link is trusted is not known: " + messageOf(e));
    return false;
  }
}

// Whether the link `url` of `answer` may be opened: false only when the
// server judged it unsafe.
export async function mayOpen(url, conversationId, answer) {
  if (await trusted(url)) return true;
  const params = {url_str: url, trace_id: await traceOf(conversationId, answer),
                  agent_id: CHAT_AGENT, check_path: CHECK_PATH};
  try {
    const verdict = await asyncCall(
        WebTypeModel, methodId(WebTypeModel, "CheckUrlCompliance", params),
        params);
    return !(verdict && verdict.is_safe === false);
  } catch (e) {
    say("a link was not checked: " + messageOf(e));
    return true;
  }
}

// Opens `url` in the user's browser unless the server judged it unsafe;
// `onRefused` gets the line to show for a link that was not opened.
export async function openAnswerLink(url, conversationId, answer, onRefused) {
  if (!(await mayOpen(url, conversationId, answer))) {
    say("a link judged unsafe was not opened");
    onRefused("This link was judged unsafe and was not opened.");
    return false;
  }
  try {
    await invoke("plugin:opener|open_url", {url: url});
    return true;
  } catch (e) {
    onRefused("The link was not opened: " + messageOf(e));
    return false;
  }
}

// The page's web view model, whose lines go to `onToast` and whose pages to
// open go to `onNavigate`; empty values are the states at rest.
export function followWebView(onToast, onNavigate) {
  return create(WebViewViewModel, {
    toast_text: (text) => {
      if (typeof text === "string" && text) onToast(text);
    },
    nav_url: (url) => {
      if (typeof url === "string" && url) onNavigate(url);
    },
  });
}
