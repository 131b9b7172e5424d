// The prompts a call offers to say next: the recommendation view model's
// list, shown only while that view model says it is visible (the call up,
// no video, the switch on, nothing picked or asked yet). A prompt pressed is
// the view model's ClickItem, a scroll of the list its SwipeList (once per
// scroll, not per wheel step). The prompts' words are server text: only
// ever set as text, and the page's log holds their count, not their words.
import {el} from "./call-layer.js";

// A scroll ends when no step of it came for this long.
const SWIPE_END_MS = 300;

export function recommendList(page) {
  const {ui, models, send} = page;
  const state = {visible: false, items: []};
  const list = el("div", {
    class: "call-recommend", role: "list", "aria-label": "Suggested prompts",
    hidden: true,
  });
  ui.card.appendChild(list);

  let swiping = 0;
  list.addEventListener("scroll", () => {
    if (!swiping) send(models.recommend, "SwipeList", {}, "recommend swipe");
    clearTimeout(swiping);
    swiping = setTimeout(() => { swiping = 0; }, SWIPE_END_MS);
  }, {passive: true});

  function onList(value) {
    const entries = value && Array.isArray(value.recommend_list) ?
        value.recommend_list : [];
    state.items = entries.filter((e) => e && typeof e.item_id === "string")
        .map((e) => ({
          item_id: e.item_id,
          text: typeof e.text === "string" ? e.text : "",
        }));
    list.replaceChildren(...state.items.map((item) => {
      const button = el("button", {
        type: "button", class: "call-recommend-item secondary",
        role: "listitem", text: item.text,
      });
      button.addEventListener("click", () => {
        page.pageState("recommend", "pressed");
        send(models.recommend, "ClickItem", {item_id: item.item_id},
             "recommend");
      });
      return button;
    }));
  }

  function onVisible(value) {
    state.visible = value === true;
  }

  function render(inCall) {
    list.hidden = !state.visible || !inCall || state.items.length === 0;
  }

  return {state, onList, onVisible, render};
}
