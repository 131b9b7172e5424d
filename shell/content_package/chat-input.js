// The chat window's input bar around the question box: it tells the
// library of the box's focus and of every confirmed change of its text
// (type 43), of the "Search the web" toggle (type 44), shows the strip of
// hot words and suggestions under the box (type 42) and the quick bar of
// pinned skills above it (type 48), and the agent's skills over the box
// ("kAgentSkill"), one of which a question may be asked with. While the
// library is in picture-edit mode (type 46) the box says which picture the
// next question changes. Server text
// is shown only through DOMPurify, keeping nothing but span elements, or
// as text.
//
// The page reads and sets the box through questionText(), setQuestion()
// and countText(), asks with skillChosen() and lets it go with
// chooseSkill(null), and has the skills loaded again with loadSkills().
import {
  AgentSkillBizModel,
  ChatAiPicEditOutsideViewModel,
  ChatInputBoxQuickViewViewModel,
  ChatInputPowerButtonsViewModel,
  ChatInputRecommendViewModel,
  ChatInputTextInputViewModel,
  ChatInputTypeModel,
  ChatEnums,
  methodId,
  numberValue,
} from "./model-ids.js";
import {act, asyncCallEach, call, shell as bridge, subscribe}
    from "./bridge.js";
import {CHAT_AGENT, create, messageOf, note as noteFrom} from "./model-calls.js";

const byId = (id) => document.getElementById(id);
const $ = byId;
const numberOf = numberValue;

// What a question may hold, as the box counts it (UTF-16 code units, as
// the box's own limit does).
export const MAX_QUESTION = 8000;

const FOCUSED = ChatEnums.FocusState.kFocused;
const NET_SEARCH_OFF = ChatEnums.SearchType.kNetSearchOff;
const NET_SEARCH_ON = 1;
const HOT_WORDS = ChatEnums.RecommendType.kHotWords;
const SUGGESTIONS = ChatEnums.RecommendType.kPromptSugs;
const PINNED_SHOWN = 6;

const input = {
  started: false,
  strip: null,      // view model 42
  text: null,       // view model 43
  buttons: null,    // view model 44
  quick: null,      // view model 48
  picEdit: null,    // view model 46
  firstFocus: false,
  lastText: "",
  composing: false,
  entries: [],      // the strip's entries as shown
  type: 2,
  searchOn: true,
  pinned: [],
  skills: [],
};

function note(message) {
  noteFrom("chat-input", message);
}

function createModel(vm, observers) {
  return create(vm, observers);
}

function actOn(model, name, params) {
  if (!model) return Promise.resolve();
  return act(model, name, params).catch(
      (e) => note("input action " + name + " failed: " + messageOf(e)));
}

function inputCall(name, params) {
  return call(ChatInputTypeModel, methodId(ChatInputTypeModel, name, params),
              params).catch(() => note("input box call " + name + " failed"));
}

// --- The box ---------------------------------------------------------------

// The question in the box.
export function questionText() {
  return byId("question").value;
}

// Puts `text` into the box as the page's own doing: counted, not reported
// as typed.
export function setQuestion(text) {
  byId("question").value = text;
  countText();
}

export function countText() {
  const length = byId("question").value.length;
  byId("count").textContent = length + " / " + MAX_QUESTION;
  byId("count").classList.toggle("over", length >= MAX_QUESTION);
}

function reportText(composing) {
  const text = byId("question").value;
  if (!composing && text === input.lastText) return;
  if (!composing) input.lastText = text;
  actOn(input.text, "InputTextChanged", {
    has_text: text.length > 0, text: text, is_not_confirmed_input: composing});
}

function onFocus(event) {
  // Back from the strip or the quick bar: the box never lost its focus.
  const from = event && event.relatedTarget;
  if (from && (byId("recommend-strip").contains(from) ||
               byId("quick-bar").contains(from))) {
    return;
  }
  if (!input.firstFocus) {
    input.firstFocus = true;
    inputCall("SetFirstAutoShowKeyboard", {interrupt: false});
  }
  actOn(input.text, "InputFocusChanged", {new_state: FOCUSED});
}

function onBlur(event) {
  // Moving into the strip or the quick bar keeps the box "focused": its
  // entries act on the box.
  const to = event.relatedTarget;
  if (to && (to === byId("question") ||
             byId("recommend-strip").contains(to) ||
             byId("quick-bar").contains(to))) {
    return;
  }
  actOn(input.text, "InputFocusChanged", {new_state: 0});
}

// Down from the box reaches the strip's entries; Enter on one takes it.
function onBoxKey(event) {
  if (event.key !== "ArrowDown" || event.shiftKey || event.isComposing ||
      byId("recommend-strip").hidden || !input.entries.length) {
    return;
  }
  event.preventDefault();
  focusEntry(0);
}

function focusEntry(index) {
  const entries = byId("recommend-list").querySelectorAll(".entry");
  if (index < 0) {
    byId("question").focus();
  } else if (entries.length) {
    entries[Math.min(index, entries.length - 1)].focus();
  }
}

function onEntryKey(event) {
  const index = Number(event.currentTarget.dataset.index);
  if (event.key === "ArrowDown" || event.key === "ArrowRight") {
    event.preventDefault();
    focusEntry((index + 1) % input.entries.length);
  } else if (event.key === "ArrowUp" || event.key === "ArrowLeft") {
    event.preventDefault();
    focusEntry(index - 1);
  } else if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    focusEntry(-1);
  }
}

// --- The strip -------------------------------------------------------------

// The marked-up display form of a suggestion, with only span elements kept.
function displayOf(entry) {
  const purify = window.DOMPurify;
  if (!entry.display_style || !purify) return null;
  return purify.sanitize(entry.display_style, {
    ALLOWED_TAGS: ["span"], ALLOWED_ATTR: ["class"],
    RETURN_DOM_FRAGMENT: true});
}

function showStrip(value) {
  const strip = byId("recommend-strip");
  const list = byId("recommend-list");
  const type = numberValue(value && value.type);
  const entries = (value && Array.isArray(value.input_recommend_items)) ?
      value.input_recommend_items : [];
  input.type = type;
  input.entries = entries;
  // Replacing the entries must not look like leaving the box.
  const hadFocus = list.contains(document.activeElement);
  list.replaceChildren();
  entries.forEach((entry, i) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "entry";
    button.id = "recommend-" + i;
    button.dataset.index = String(i);
    const shown = type === SUGGESTIONS ? displayOf(entry) : null;
    if (shown) button.append(shown);
    else button.textContent = entry.text || "";
    button.title = entry.text || "";
    button.addEventListener("mousedown", (e) => e.preventDefault());
    button.addEventListener("click", () => choose(i));
    button.addEventListener("keydown", onEntryKey);
    // Leaving the strip for anything but the box is leaving the box.
    button.addEventListener("blur", onBlur);
    item.append(button);
    list.append(item);
  });
  byId("recommend-label").textContent =
      type === HOT_WORDS ? "Popular right now" : "Suggestions";
  strip.hidden = entries.length === 0 ||
                 (type !== HOT_WORDS && type !== SUGGESTIONS);
  strip.dataset.type = String(type);
  if (hadFocus) byId("question").focus();
}

function choose(index) {
  const entry = input.entries[index];
  if (!entry) return;
  actOn(input.strip, "ClickInputRecommend", {
    index: index, recommend_text: entry.text || "",
    recommend_id: entry.id || "",
    recommend_type: input.type === HOT_WORDS ? HOT_WORDS : SUGGESTIONS});
  const box = byId("question");
  box.value = entry.text || "";
  // The question box's own listeners count and enable sending.
  box.dispatchEvent(new Event("input", {bubbles: true}));
  box.focus();
  box.setSelectionRange(box.value.length, box.value.length);
}

// --- Search toggle -----------------------------------------------------------

function showSearch() {
  const toggle = byId("search-web");
  toggle.setAttribute("aria-pressed", String(input.searchOn));
  toggle.title = input.searchOn ? "Web search is on: click to turn it off" :
                                  "Web search is off: click to turn it on";
}

function onSearchToggle() {
  input.searchOn = !input.searchOn;
  showSearch();
  actOn(input.buttons, "SearchTypeChanged", {
    search_type: input.searchOn ? NET_SEARCH_ON : NET_SEARCH_OFF});
  byId("question").focus();
}

// --- Quick bar ---------------------------------------------------------------

function itemsOf(value, key) {
  return value && Array.isArray(value[key]) ? value[key] : [];
}

function quickButton(item, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "quick-item";
  button.textContent = item.title || item.item_id || "";
  if (item.sub_title) button.title = item.sub_title;
  button.disabled = !!item.disable;
  button.setAttribute("aria-pressed", String(!!item.selected));
  button.addEventListener("click", onClick);
  return button;
}

function showQuickBar() {
  const bar = byId("quick-bar");
  const pinned = byId("quick-pinned");
  pinned.replaceChildren();
  for (const item of input.pinned.slice(0, PINNED_SHOWN)) {
    const li = document.createElement("li");
    li.append(quickButton(item, () => {
      const box = byId("question");
      if (!box.value && item.title) {
        box.value = item.title + " ";
        box.dispatchEvent(new Event("input", {bubbles: true}));
      }
      box.focus();
    }));
    pinned.append(li);
  }
  const panel = byId("quick-panel-list");
  panel.replaceChildren();
  for (const item of input.skills) {
    const li = document.createElement("li");
    const name = document.createElement("span");
    name.className = "quick-name";
    name.textContent = item.title || item.item_id || "";
    const pin = document.createElement("button");
    pin.type = "button";
    pin.className = "pin secondary";
    pin.textContent = item.pinned ? "Unpin" : "Pin";
    pin.disabled = !!item.disable;
    pin.addEventListener("click", () => {
      actOn(input.quick, "UserPinSkill", {
        skill_id: item.item_id || "", is_cancel_top: !!item.pinned});
    });
    li.append(name, pin);
    panel.append(li);
  }
  byId("quick-more").hidden = input.skills.length === 0;
  bar.hidden = input.pinned.length === 0 && input.skills.length === 0;
}

function toggleQuickPanel(open) {
  const panel = byId("quick-panel");
  const more = byId("quick-more");
  const show = open === undefined ? panel.hidden : open;
  panel.hidden = !show;
  more.setAttribute("aria-expanded", String(show));
}

// --- Picture-edit mode ---------------------------------------------------------

const ASK_PLACEHOLDER =
    "Ask a question (Enter sends, Shift+Enter for a new line)";
const EDIT_PLACEHOLDER =
    "Describe how the picture should change (Enter sends)";

// The mode as the library tells it: on, with the picture's size, or off.
// The picture's address is the server's and is not loaded here.
export function showPicEdit(value) {
  const editing = !!value && value.is_editing === true;
  const width = numberValue(value && value.width);
  const height = numberValue(value && value.height);
  const line = byId("pic-edit");
  line.textContent = !editing ? "" :
      width > 0 && height > 0 ?
      "Editing the picture (" + width + " × " + height + ")" :
      "Editing the picture";
  line.hidden = !editing;
  byId("question").placeholder = editing ? EDIT_PLACEHOLDER : ASK_PLACEHOLDER;
  byId("ask").dataset.picEdit = editing ? "true" : "false";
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
let skillChosen = null;

export function chosenSkill() {
  return skillChosen;
}

// Picks `skill` (or none) for the next question: it shows as a chip in the
// box, and its opening words, when it has some, start an empty box. A
// box holding only the opening words of the skill picked before takes the
// new one's.
export function chooseSkill(skill) {
  const box = $("question");
  const before = skillChosen;
  skillChosen = skill;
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
  chooseSkill(skillChosen && skillChosen.id === skill.id ? null : skill);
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
                      String(!!skillChosen && skillChosen.id === id));
    item.addEventListener("click", () => onSkillClick(picked));
    item.addEventListener("keydown", (event) => {
      if ((event.key === "Enter" || event.key === " ") && !event.repeat) {
        event.preventDefault();
        onSkillClick(picked);
      }
    });
    list.append(item);
    if (skillChosen && skillChosen.id === id) chosenListed = true;
  }
  // A skill the new list no longer holds is not asked for.
  if (skillChosen && !chosenListed) chooseSkill(null);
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
  call(AGENT_SKILL, REPORT_EXPOSURE,
       {action: EXPOSURE_ACTION, banner_id_list: ids}).catch(() => {});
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

// Asks for the agent's skills as they are now. The fetch answers once per
// list it has (the cached one, then the server's), so its callback stays
// for every answer instead of the one an ordinary asynchronous call takes.
export async function loadSkills() {
  if (!skillsSubscribed) {
    skillsSubscribed = true;
    await subscribe(AGENT_SKILL, CACHED_SKILLS_EVENT, (payload) => {
      if (showSkills(payloadValue(payload), "cache")) cachedReplyDue = true;
    }).catch(() => { skillsSubscribed = false; });
  }
  $("skills-status").textContent = "";
  // A newer fetch's answers replace an older one's.
  if (skillsFetch) skillsFetch.stop();
  skillsFetch = null;
  try {
    skillsFetch = await asyncCallEach(
        AGENT_SKILL, FETCH_SKILLS,
        {agentId: CHAT_AGENT, token: SKILLS_TOKEN,
         enumInputBoxStyle: INPUT_BOX_STYLE},
        onSkillsReply);
  } catch (e) {
    $("skills-status").textContent = "Skills are not available: " +
        (e.detail || e.message || "not started");
  }
}
let skillsFetch = null;

// --- Start -------------------------------------------------------------------

async function startInput() {
  if (input.started) return;
  input.started = true;
  // The typed text is offered suggestions here.
  await inputCall("SetEnablePromptSug", {value: true});
  input.text = await createModel(ChatInputTextInputViewModel, {});
  input.buttons = await createModel(ChatInputPowerButtonsViewModel, {});
  input.strip = await createModel(ChatInputRecommendViewModel, {
    input_recommend_list: showStrip,
  });
  input.quick = await createModel(ChatInputBoxQuickViewViewModel, {
    quick_view_pannied_items: (v) => {
      input.pinned = itemsOf(v, "chat_input_box_quick_view_pinned_items");
      showQuickBar();
    },
    quick_view_skill_items: (v) => {
      input.skills = itemsOf(v, "chat_input_box_quick_view_skill_items");
      showQuickBar();
    },
  });
  input.picEdit = await createModel(ChatAiPicEditOutsideViewModel, {
    edit_state: showPicEdit,
  });
  await actOn(input.buttons, "SearchTypeChanged", {search_type: NET_SEARCH_ON});
  const box = byId("question");
  if (document.activeElement === box) onFocus();
  if (box.value !== input.lastText) reportText(false);
}

if (bridge) {
  const box = byId("question");
  box.addEventListener("focus", onFocus);
  box.addEventListener("blur", onBlur);
  box.addEventListener("keydown", onBoxKey);
  box.addEventListener("compositionstart", () => { input.composing = true; });
  box.addEventListener("compositionend", () => {
    input.composing = false;
    reportText(false);
  });
  box.addEventListener("input", (event) => {
    reportText(input.composing || !!event.isComposing);
  });
  // The chat clears the box itself once a question went out.
  byId("ask").addEventListener("submit", () => {
    setTimeout(() => reportText(false), 0);
  });
  // So does a question sent with Enter.
  box.addEventListener("keyup", () => {
    if (!input.composing) reportText(false);
  });
  byId("search-web").addEventListener("click", onSearchToggle);
  byId("quick-more").addEventListener("click", () => toggleQuickPanel());
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !byId("quick-panel").hidden) {
      toggleQuickPanel(false);
      byId("quick-more").focus();
    }
  });
  showSearch();
  byId("skill-clear").addEventListener("click", () => {
    chooseSkill(null);
    box.focus();
  });
  window.addEventListener("tavelin:signed-in", () => {
    startInput().catch((e) => note("the input bar did not start: " +
                                   ((e && e.message) || e)));
  });
}
