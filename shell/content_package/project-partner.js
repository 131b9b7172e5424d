// The projects page's guidance and partner parts: the novice guidance of
// the guide project "newer_guide" (kProjectNoviceGuidance) and the messenger
// partner (kProjectVelmoPartner): its bind entry in the side bar, and the
// guide of the partner project "velmo_contact". Everything the server sends
// is shown as text; pictures only from https addresses.
//
// projects.js tells this module which project is open ("project-opened" on
// the document) and opens a project when asked ("open-project").

import {
  asyncCall as modelAsync,
  call as modelCall,
  failed,
  shell,
  subscribe,
} from "./bridge.js";
import {
  LoginAuthorizeBizModel as AUTHORIZE_MODEL,
  ProjectNoviceGuidanceBizModel as GUIDANCE_MODEL,
  ProjectVelmoPartnerBizModel as PARTNER_MODEL,
} from "./model-ids.js";

const byId = (id) => document.getElementById(id);

const GUIDANCE = GUIDANCE_MODEL.name;
const PARTNER = PARTNER_MODEL.name;
const GUIDE_PROJECT = "newer_guide";
const PARTNER_PROJECT = "velmo_contact";
const ENTRY_CHANGED = PARTNER_MODEL.event.BindEntryVisibilityChanged;
const AUTHORIZE = AUTHORIZE_MODEL.name;
// The binding check asked from the side bar's entry.
const BIND_CHECK_SCENE = 0;

const guide = {project: "", busy: false};

function asText(value) {
  return typeof value === "string" ? value : "";
}

function problemOf(e) {
  return (e && e.message) || "the assistant did not answer";
}

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function tell(node, message, isError) {
  node.textContent = message;
  node.classList.toggle("error", !!isError);
}

// A synchronous method: its result, or undefined when refused.
function syncCall(model, method, params) {
  return modelCall(model, method, params).catch(() => undefined);
}

// An asynchronous method: its one answer {success, code, msg, data}.
async function asyncCall(model, method, params) {
  const answer = await modelAsync(model, method, params);
  if (!answer || typeof answer !== "object") throw new Error("no answer");
  return answer;
}

function failure(answer, what) {
  const msg = asText(answer && answer.msg);
  return msg || what + " (" + Number(answer && answer.code) + ").";
}

function count(name) {
  document.body.dataset[name] =
      String(Number(document.body.dataset[name] || 0) + 1);
}

// --- the panel inside an open project ---------------------------------------

function panel() {
  let node = byId("guide-panel");
  if (!node) {
    node = element("section", "guide-panel");
    node.id = "guide-panel";
    node.setAttribute("aria-labelledby", "guide-heading");
    node.hidden = true;
    const heading = element("h3", "", "");
    heading.id = "guide-heading";
    const status = element("p", "projects-status");
    status.id = "guide-status";
    status.setAttribute("role", "status");
    const list = element("ul", "guide-list");
    list.id = "guide-list";
    node.append(heading, status, list);
    const anchor = document.querySelector("#project-open .prompt");
    if (anchor) anchor.before(node);
    else byId("project-open").append(node);
  }
  return node;
}

function hidePanel() {
  const node = panel();
  node.hidden = true;
  byId("guide-list").replaceChildren();
  tell(byId("guide-status"), "");
  delete document.body.dataset.guide;
}

function showPanel(kind, heading) {
  const node = panel();
  node.hidden = false;
  node.dataset.kind = kind;
  byId("guide-heading").textContent = heading;
  document.body.dataset.guide = kind;
}

function picture(url, alt) {
  const address = asText(url);
  if (!/^https:\/\//i.test(address)) return null;
  const img = element("img", "guide-picture");
  img.src = address;
  img.alt = alt;
  img.loading = "lazy";
  img.referrerPolicy = "no-referrer";
  return img;
}

// The novice guidance: the entries to pick from, or the one picked.
async function showGuidance(projectId) {
  const info = await syncCall(GUIDANCE,
        GUIDANCE_MODEL.sync.GetNoviceGuidanceInfo, {project_id: projectId});
  if (guide.project !== projectId) return;
  if (!info || typeof info !== "object") {
    hidePanel();
    return;
  }
  const entries = Array.isArray(info.guidance_list) ? info.guidance_list : [];
  const status = Number(info.guidance_status);
  if (status !== 0 && status !== 1) {
    hidePanel();
    return;
  }
  showPanel("guidance", status === 0 ? "Start with an example"
                                      : "Your example project");
  const list = byId("guide-list");
  list.replaceChildren(...entries.filter((e) => e && typeof e === "object")
      .map((entry) => {
        const item = element("li", "guide-item");
        const dark = document.documentElement.dataset.theme === "dark";
        const icon = picture(dark ? entry.icon_dark : entry.icon_light, "");
        if (icon) item.append(icon);
        const body = element("div", "guide-body");
        body.append(element("p", "guide-title", asText(entry.title)),
                    element("p", "guide-question", asText(entry.question)));
        item.append(body);
        const button = element("button", status === 0 ? "" : "secondary",
                               status === 0 ? "Use this" : "I'm done");
        button.type = "button";
        button.addEventListener("click", () => status === 0
            ? pickGuidance(projectId, asText(entry.title))
            : completeGuidance(projectId));
        item.append(button);
        return item;
      }));
  tell(byId("guide-status"), entries.length ? "" :
       "There are no examples in your language yet.");
  count("guidanceShown");
}

async function pickGuidance(projectId, title) {
  if (guide.busy) return;
  guide.busy = true;
  tell(byId("guide-status"), "Setting up the example…");
  try {
    const answer = await asyncCall(
        GUIDANCE, GUIDANCE_MODEL.async.SelectProjectNoviceGuidance, {
          project_id: projectId,
          title: title,
        });
    if (failed(answer)) {
      tell(byId("guide-status"), failure(answer, "The example was not set"),
           true);
    } else {
      document.dispatchEvent(new CustomEvent("open-project",
                                             {detail: projectId}));
    }
  } catch (e) {
    tell(byId("guide-status"), "The example was not set: " + problemOf(e),
         true);
  } finally {
    guide.busy = false;
    count("guidanceAnswers");
  }
}

async function completeGuidance(projectId) {
  if (guide.busy) return;
  guide.busy = true;
  try {
    const answer = await asyncCall(GUIDANCE,
        GUIDANCE_MODEL.async.CompleteNoviceGuidance, {project_id: projectId});
    if (failed(answer)) {
      tell(byId("guide-status"), failure(answer, "Not finished"), true);
      return;
    }
    hidePanel();
    if (await syncCall(GUIDANCE,
                       GUIDANCE_MODEL.sync.EnableShowCreateProjectGuidance,
                       {project_id: projectId}) === true) {
      const hint = byId("create-hint");
      if (hint) hint.hidden = false;
      byId("create-name").focus();
    }
  } catch (e) {
    tell(byId("guide-status"), "Not finished: " + problemOf(e), true);
  } finally {
    guide.busy = false;
    count("guidanceAnswers");
  }
}

// The partner project's guide: templates with their example pictures and
// sample questions; using one sets the project's prompt and ends the guide.
async function showPartnerGuide() {
  const shown = await syncCall(PARTNER,
        PARTNER_MODEL.sync.ShowProjectVelmoPartnerGuide, {});
  if (guide.project !== PARTNER_PROJECT) return;
  if (shown !== true) {
    hidePanel();
    return;
  }
  showPanel("partner", "Choose how your partner answers");
  tell(byId("guide-status"), "Loading the templates…");
  let answer;
  try {
    answer = await asyncCall(PARTNER,
        PARTNER_MODEL.async.GetProjectVelmoPartnerGuideInfo,
        {project_id: PARTNER_PROJECT});
  } catch (e) {
    tell(byId("guide-status"), "The templates could not be loaded: " +
         problemOf(e), true);
    return;
  }
  if (guide.project !== PARTNER_PROJECT) return;
  if (failed(answer) || !Array.isArray(answer.data)) {
    tell(byId("guide-status"), failure(answer,
                                       "The templates could not be loaded"),
         true);
    return;
  }
  tell(byId("guide-status"), "");
  const dark = document.documentElement.dataset.theme === "dark";
  byId("guide-list").replaceChildren(...answer.data.map((t, index) => {
    const item = element("li", "guide-item");
    if (!t || typeof t !== "object") return item;
    const shot = picture(dark && t.dark_example_url ? t.dark_example_url
                                                   : t.example_url,
                         "Example of " + asText(t.title));
    if (shot) item.append(shot);
    const body = element("div", "guide-body");
    body.append(element("p", "guide-title", asText(t.title)),
                element("p", "guide-intro", asText(t.introduction)));
    const questions = element("ul", "guide-questions");
    for (const q of Array.isArray(t.questions) ? t.questions : []) {
      questions.append(element("li", "", asText(q)));
    }
    body.append(questions);
    item.append(body);
    const button = element("button", "", "Use this");
    button.type = "button";
    button.dataset.index = String(index);
    button.addEventListener("click", () => completePartnerGuide(t));
    item.append(button);
    return item;
  }));
  count("partnerGuideShown");
}

async function completePartnerGuide(template) {
  if (guide.busy) return;
  guide.busy = true;
  tell(byId("guide-status"), "Saving…");
  try {
    const answer = await asyncCall(PARTNER,
        PARTNER_MODEL.async.CompleteProjectVelmoPartnerGuide, {
      project_id: PARTNER_PROJECT, prompt: asText(template.content),
      prompt_title: asText(template.title),
      template_type: Number(template.template_type) || 0,
      template_id: asText(template.template_id),
      extra_info: asText(template.extra_info)});
    if (failed(answer)) {
      tell(byId("guide-status"), failure(answer, "The template was not set"),
           true);
      return;
    }
    hidePanel();
    document.dispatchEvent(new CustomEvent("open-project",
                                           {detail: PARTNER_PROJECT}));
  } catch (e) {
    tell(byId("guide-status"), "The template was not set: " + problemOf(e),
         true);
  } finally {
    guide.busy = false;
    count("partnerAnswers");
  }
}

function projectOpened(event) {
  guide.project = asText(event.detail);
  hidePanel();
  if (guide.project === GUIDE_PROJECT) showGuidance(guide.project);
  else if (guide.project === PARTNER_PROJECT) showPartnerGuide();
}

// --- the bind entry in the side bar -----------------------------------------

function entry() {
  let node = byId("partner-entry");
  if (node) return node;
  node = element("section", "partner-entry");
  node.id = "partner-entry";
  node.hidden = true;
  node.setAttribute("aria-labelledby", "partner-heading");
  const heading = element("h2", "", "Velmo partner");
  heading.id = "partner-heading";
  const about = element("p", "hint",
      "Bind the assistant to Velmo and talk to it from your messenger.");
  const nick = element("p", "partner-nick");
  nick.id = "partner-nick";
  const actions = element("div", "partner-actions");
  const bind = element("button", "", "Bind");
  bind.id = "partner-bind";
  bind.type = "button";
  const unbind = element("button", "secondary", "Unbind");
  unbind.id = "partner-unbind";
  unbind.type = "button";
  const open = element("button", "secondary", "Open partner project");
  open.id = "partner-open";
  open.type = "button";
  actions.append(bind, unbind, open);
  const status = element("p", "projects-status");
  status.id = "partner-status";
  status.setAttribute("role", "status");
  node.append(heading, about, nick, actions, status);
  bind.addEventListener("click", () => bindPartner(true));
  unbind.addEventListener("click", () => bindPartner(false));
  open.addEventListener("click", openPartnerProject);
  const list = byId("project-list");
  list.before(node);
  const hint = element("p", "create-hint",
      "Well done! Now create a project of your own.");
  hint.id = "create-hint";
  hint.hidden = true;
  byId("create-form").after(hint);
  return node;
}

function showEntry(visible) {
  const node = entry();
  const appears = visible && node.hidden;
  node.hidden = !visible;
  // An entry offered later (the server's answer came after the page) reads
  // the state then.
  if (appears && partnerBound === null && document.body.dataset.partnerEntry)
    readBound();
  document.body.dataset.partnerEntry = visible ? "shown" : "hidden";
}

// Whether the assistant is bound to Velmo, as far as this page has seen
// (null: not known yet, and either may be asked). Only the step that
// changes it is offered, and neither while one is on its way.
let partnerBound = null;
let partnerBusy = false;

function showBindButtons() {
  byId("partner-bind").disabled = partnerBusy || partnerBound === true;
  byId("partner-unbind").disabled = partnerBusy || partnerBound === false;
}

async function bindPartner(bind) {
  if (partnerBusy) return;
  const status = byId("partner-status");
  tell(status, bind ? "Binding…" : "Unbinding…");
  partnerBusy = true;
  showBindButtons();
  try {
    const answer = await asyncCall(PARTNER,
        bind ? PARTNER_MODEL.async.BindVelmoPartner
             : PARTNER_MODEL.async.UnbindVelmoPartner, {});
    if (failed(answer)) {
      tell(status, failure(answer, bind ? "Not bound" : "Not unbound"), true);
    } else if (bind) {
      const nick = answer.data && asText(answer.data.nick_name);
      byId("partner-nick").textContent = nick ? "Bound to " + nick : "Bound";
      tell(status, "");
      partnerBound = true;
    } else {
      byId("partner-nick").textContent = "";
      tell(status, "Unbound.");
      partnerBound = false;
    }
  } catch (e) {
    tell(status, (bind ? "Not bound: " : "Not unbound: ") + problemOf(e),
         true);
  } finally {
    partnerBusy = false;
    showBindButtons();
    count("partnerAnswers");
  }
}

// Asks the server whether the account is linked to the partner, so that
// only the step that changes it is offered from the start. Until the
// answer both wait; without one both are offered, as nothing is known.
async function readBound() {
  if (partnerBusy) return;
  partnerBusy = true;
  showBindButtons();
  try {
    const answer = await asyncCall(AUTHORIZE,
        AUTHORIZE_MODEL.async.CheckBindVelmo, {scene: BIND_CHECK_SCENE});
    const data = answer.data;
    if (!failed(answer) && data && typeof data === "object" &&
        typeof data.corbelin_link_status === "number") {
      partnerBound = data.corbelin_link_status !== 0;
      if (partnerBound && !byId("partner-nick").textContent)
        byId("partner-nick").textContent = "Bound";
    }
  } catch (e) {
    // Nothing known: both steps stay offered.
  } finally {
    partnerBusy = false;
    showBindButtons();
    count("partnerBoundRead");
  }
}

async function openPartnerProject() {
  const status = byId("partner-status");
  tell(status, "Opening the partner project…");
  try {
    const answer = await asyncCall(PARTNER,
        PARTNER_MODEL.async.CreateVelmoPartnerProject, {});
    if (failed(answer) || !answer.data || answer.data.exist !== true) {
      tell(status, failure(answer, "The partner project is not available"),
           true);
      return;
    }
    tell(status, "");
    document.dispatchEvent(new CustomEvent("open-project",
                                           {detail: PARTNER_PROJECT}));
  } catch (e) {
    tell(status, "The partner project is not available: " + problemOf(e),
         true);
  } finally {
    count("partnerAnswers");
  }
}

async function startPartner() {
  // The bind entry follows the partner service from now on.
  await subscribe(PARTNER, ENTRY_CHANGED, (payload) => {
    if (payload && typeof payload.data === "boolean") showEntry(payload.data);
  }).catch(() => {});
  const visible = await syncCall(PARTNER,
        PARTNER_MODEL.sync.GetVelmoPartnerBindEntryVisibility, {}) === true;
  showEntry(visible);
  if (visible) await readBound();
}

if (shell) {
  document.addEventListener("project-opened", projectOpened);
  const begin = () => startPartner().catch(() => showEntry(false));
  if (document.body.dataset.ready === "true") begin();
  else {
    new MutationObserver((changes, observer) => {
      if (document.body.dataset.ready === "true") {
        observer.disconnect();
        begin();
      }
    }).observe(document.body, {attributes: true,
                               attributeFilter: ["data-ready"]});
  }
}
