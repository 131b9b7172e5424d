// The launch page's "What's new" entry with its red dot, and the tip below
// it, as the library's red-dot and tips models hand them over. The dot shows
// the server's count while the server says to show it; a click clears it on
// the server, and it goes once the server confirms. Texts are shown as text.
import {
  call as modelCall,
  asyncCallEach,
  failed,
  shell,
  subscribe as modelSubscribe,
} from "./bridge.js";
import {ReddotBizModel, TipsBizModel} from "./model-ids.js";

const REDDOT = ReddotBizModel;
const TIPS = TipsBizModel;
const NEWS_PATH = "standin.launch.news";
const TIP_TYPE = "standin_launch_tip";

const section = document.getElementById("reddot-section");
const entry = document.getElementById("reddot-news");
const dot = document.getElementById("reddot-news-dot");
const tip = document.getElementById("reddot-tip");
const tipText = document.getElementById("reddot-tip-text");
const tipClose = document.getElementById("reddot-tip-close");

const call = (model, method, params) =>
  modelCall(model, method, params).catch(() => {});

// A bound red-dot path answers every update, not once.
const callAsync = (model, method, params, handle) => {
  asyncCallEach(model, method, params, (payload) => {
    if (payload && payload.data) handle(payload.data);
  }).catch(() => {});
};

const subscribe = (model, event, handle) => {
  modelSubscribe(model, event, (payload) => {
    if (payload && payload.data !== undefined) handle(payload.data);
  }).catch(() => {});
};

const showDot = (item) => {
  if (!item || typeof item !== "object" || item.path !== NEWS_PATH) return;
  const shown = item.is_show === true;
  const count = Number.isFinite(item.num) ? item.num : 0;
  dot.textContent = count > 0 ? String(count) : "";
  dot.hidden = !shown;
  entry.setAttribute("aria-label",
                     shown && count > 0 ? "What's new, " + count + " unread" :
                                          "What's new");
};

const hideDot = () => {
  dot.hidden = true;
  dot.textContent = "";
  entry.setAttribute("aria-label", "What's new");
};

const showTips = (list) => {
  if (!Array.isArray(list)) {
    tip.hidden = true;
    return;
  }
  const mine = list.find((t) => t && t.tips_type === TIP_TYPE);
  if (!mine) {
    // An empty list (a sign-out) drops the tip.
    if (list.length === 0) tip.hidden = true;
    return;
  }
  tipText.textContent = typeof mine.content === "string" ? mine.content : "";
  tip.hidden = !(mine.is_show === true && tipText.textContent !== "");
};

let following = false;
const follow = () => {
  if (following) return;
  following = true;
  subscribe(REDDOT, REDDOT.event.UpdateReddotInfoMap, (map) => {
    if (map && typeof map === "object") showDot(map[NEWS_PATH]);
  });
  subscribe(REDDOT, REDDOT.event.ResetResponse, (answer) => {
    if (answer && answer.path === NEWS_PATH) hideDot();
  });
  subscribe(TIPS, TIPS.event.TipsInfoUpdated, showTips);
};

const signedIn = () => {
  follow();
  section.hidden = false;
  // The sign-in command answers once the library holds the user, so these
  // asks go out with the user's login.
  callAsync(REDDOT, REDDOT.async.BindPath, {path: NEWS_PATH}, (answer) => {
    if (!failed(answer)) showDot(answer.data);
  });
  call(REDDOT, REDDOT.sync.InitReddot,
       {path_list: [{path: NEWS_PATH, type: 1}]});
  callAsync(TIPS, TIPS.async.BindTipsType, {tips_type: TIP_TYPE}, () => {});
};

if (shell && section && entry && dot && tip && tipText && tipClose) {
  hideDot();
  entry.addEventListener("click", () => {
    call(REDDOT, REDDOT.sync.ResetReddot,
         {path_list: [NEWS_PATH], need_connected: true});
  });
  tipClose.addEventListener("click", () => {
    tip.hidden = true;
    callAsync(TIPS, TIPS.async.CloseTips, {tips_type: TIP_TYPE}, () => {});
  });
  window.addEventListener("tavelin-library-running", follow);
  window.addEventListener("tavelin-signed-in", signedIn);
  if (window.tavelinLibraryRunning) follow();
}
