// The launch page's notices: the server's notifications, its operation
// banners and its common notifications, as the library's notice models hand
// them over. Everything pushed is shown as text, never as markup.
import {
  CommonNotificationBizModel,
  OperationPushNotificationBizModel,
  PushNotificationBizModel,
} from "./model-ids.js";
import {
  call as modelCall,
  shell,
  subscribe as modelSubscribe,
} from "./bridge.js";

const PUSH = PushNotificationBizModel;
const COMMON = CommonNotificationBizModel;
const BANNERS = OperationPushNotificationBizModel;

const list = document.getElementById("notices-list");
const empty = document.getElementById("notices-empty");

// Reports and window steps: nothing waits for their answers.
const call = (model, method, params) =>
  modelCall(model, method, params).catch(() => {});

const text = (value) => (typeof value === "string" ? value : "");

const element = (tag, className, content) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
};

// What a notice's button leads to, from the link it carries: a page of the
// application (same scheme and host as this one, one of the pages a person
// reaches from here) opens in this window, a web address in the browser.
// Anything else (no link, another scheme, another of the package's files)
// leads nowhere, and the notice then has no button.
const PAGES = new Set(["chat.html", "projects.html", "memory.html",
                       "favorites.html", "photo-answer.html", "notices.html",
                       "launch.html"]);

const log = (message) =>
  shell.invoke("log", {level: 3, location: "launch-notices", message: message})
      .catch(() => {});

const targetOf = (link) => {
  if (!link) return null;
  let url;
  try {
    url = new URL(link, location.href);
  } catch (e) {
    return null;
  }
  if (url.protocol === "https:" || url.protocol === "http:") {
    return {open: () => shell.invoke("plugin:opener|open_url", {url: url.href})
        .catch((e) => log("notice link not opened: " + (e && e.message)))};
  }
  const page = url.pathname.replace(/^\//, "");
  if (url.protocol === location.protocol && url.host === location.host &&
      PAGES.has(page)) {
    return {open: () => location.assign(page)};
  }
  log("notice link left out: " + url.protocol);
  return null;
};

const updateEmpty = () => {
  empty.hidden = list.children.length > 0;
};

const removeWhere = (kind, id) => {
  for (const item of Array.from(list.children)) {
    if (item.dataset.kind === kind && item.dataset.id === id) item.remove();
  }
  updateEmpty();
};

// A notification: its title, content and, when its link leads somewhere,
// its button. Showing it is a view, its button a button click with the
// button's text, a click on the rest of it a click; both then follow the
// link. Without one the notice is text only.
const showNotification = (data) => {
  const id = text(data.notification_id);
  removeWhere("notification", id);
  const item = element("li", "notice notification");
  item.dataset.kind = "notification";
  item.dataset.id = id;
  const body = element("div", "notice-body");
  const title = text(data.title) || "Notice";
  body.append(element("strong", "notice-title", title));
  if (text(data.content)) body.append(element("p", "notice-text", data.content));
  item.append(body);
  const target = targetOf(text(data.url_scheme));
  if (target) {
    item.classList.add("actionable");
    body.setAttribute("role", "button");
    body.tabIndex = 0;
    body.setAttribute("aria-label", title);
    const open = () => {
      call(PUSH, PUSH.sync.ReportClick);
      target.open();
    };
    body.addEventListener("click", open);
    body.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        open();
      }
    });
    const label = text(data.button_text) || "Open";
    const button = element("button", "notice-action", label);
    button.type = "button";
    button.addEventListener("click", () => {
      call(PUSH, PUSH.sync.ReportButtonClick, {button: label});
      target.open();
    });
    item.append(button);
  }
  list.prepend(item);
  updateEmpty();
  call(PUSH, PUSH.sync.ReportView);
};

// A banner of the fetched list: its text, its button (when its link leads
// somewhere: "url", or "url_scheme" as a notification names it) and a close,
// both told with its task id; showing it tells the server it was seen.
const showBanner = (banner) => {
  if (!banner || typeof banner !== "object") return;
  const taskId = text(banner.task_id);
  if (!taskId) return;
  removeWhere("banner", taskId);
  const item = element("li", "notice banner");
  item.dataset.kind = "banner";
  item.dataset.id = taskId;
  const body = element("div", "notice-body");
  const title = text(banner.title);
  const content = text(banner.content) || text(banner.text);
  if (title) body.append(element("strong", "notice-title", title));
  if (content) body.append(element("p", "notice-text", content));
  item.append(body);
  const target = targetOf(text(banner.url) || text(banner.url_scheme));
  if (target) {
    const button = element("button", "notice-action",
                           text(banner.button_text) || "Open");
    button.type = "button";
    button.addEventListener("click", () => {
      call(BANNERS, BANNERS.sync.ClickNotificationButton, {task_id: taskId});
      target.open();
    });
    item.append(button);
  }
  const close = element("button", "notice-close", "×");
  close.type = "button";
  close.setAttribute("aria-label", "Dismiss " + (title || "banner"));
  close.addEventListener("click", () => {
    call(BANNERS, BANNERS.sync.CloseNotificationWindow, {task_id: taskId});
    item.remove();
    updateEmpty();
  });
  item.append(close);
  list.append(item);
  updateEmpty();
  call(BANNERS, BANNERS.sync.ShowNotificationWindow, {task_id: taskId});
};

// A common notification: its content text, until the user puts it away
// (nothing is told of that).
const showCommon = (content) => {
  const item = element("li", "notice common");
  item.dataset.kind = "common";
  const body = element("div", "notice-body");
  body.append(element("p", "notice-text", text(content)));
  const close = element("button", "notice-close", "×");
  close.type = "button";
  close.setAttribute("aria-label", "Dismiss notice");
  close.addEventListener("click", () => {
    item.remove();
    updateEmpty();
  });
  item.append(body, close);
  list.append(item);
  updateEmpty();
};

const subscribe = (model, event, handle) => {
  modelSubscribe(model, event, (payload) => {
    if (payload && payload.data) handle(payload.data);
  }).catch(() => {});
};

let subscribed = false;
const follow = () => {
  if (subscribed) return;
  subscribed = true;
  subscribe(PUSH, PUSH.event.NotificationReceived, showNotification);
  subscribe(PUSH, PUSH.event.NotificationRemoved,
            (data) => removeWhere("notification", text(data.notification_id)));
  for (const event of [COMMON.event.PushType10Notification,
                       COMMON.event.PushType11Notification,
                       COMMON.event.PushType12Notification]) {
    subscribe(COMMON, event, (data) => showCommon(data.content));
  }
  subscribe(BANNERS, BANNERS.event.NotificationsChanged, (banners) => {
    if (Array.isArray(banners)) banners.forEach(showBanner);
  });
  // Banners of an account already signed in.
  call(BANNERS, BANNERS.sync.InitNotification);
};

if (shell && list && empty) {
  updateEmpty();
  window.addEventListener("tavelin-library-running", follow);
  window.addEventListener("tavelin-signed-in",
                          () => call(BANNERS, BANNERS.sync.InitNotification));
  if (window.tavelinLibraryRunning) follow();
}
