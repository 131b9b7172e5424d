// The call's voice: the tone name's button and the list of voices.
//
// The voice the assistant speaks in: the tone name view model names it on
// a button (while the call offers voices), whose arrow points up while the
// list is open. Pressing it opens the list, the call tone selector view
// model, made for as long as the list is open: a voice picked there holds
// the call's sound until the list closes (Escape, its Close button or a
// press beside it), which sends Dispose and lets the view model go.
//
// Made once per call by openCall (call.js) with the page's parts
// (`page`): the layer's nodes, the page's view, its view models, and
// its render, live, send, follow, nameOf, pageState and fail;
// `page.left()` says whether the layer has gone.
import {CallToneSelectorViewModel, numberValue} from "./model-ids.js";
import {createViewModel, release} from "./bridge.js";
import {el} from "./call-layer.js";

export function voiceList(page) {
  const {ui, view, models, render, live, send, follow, nameOf, pageState,
         fail} = page;
  // The list of voices while it is open: its view model once made, what
  // it says, and the voice last picked in it. `generation` tells a list
  // that was closed (and its late answers) from the one open now.
  const tones = {
    open: false,
    generation: 0,
    model: null,
    list: null,           // null: not heard yet
    current: null,        // the call tone selector's current_tone
    picked: null,         // {tone_id, source} picked while open
  };

  // The tone name's button, and the list while it is open. A call that
  // ended takes its list with it.
  function renderTone(inCall) {
    ui.tone.hidden = !view.toneVisible || !live();
    ui.tone.disabled = !inCall;
    const name = view.toneName;
    ui.toneName.textContent = name || "Choose";
    ui.tone.setAttribute("aria-label",
                         name ? "Voice: " + name : "Voice: choose one");
    ui.tone.classList.toggle("open", view.toneArrowUp);
    ui.toneArrow.textContent = view.toneArrowUp ? "\u25b4" : "\u25be";
    ui.tone.setAttribute("aria-expanded", String(tones.open));
    if (tones.open && !live()) closeTones("ended");
    ui.tones.hidden = !tones.open || page.left();
  }

  function toneKey(tone) {
    return {tone_id: typeof tone.tone_id === "string" ? tone.tone_id : "",
            source: Number(numberValue(tone.source)) || 0};
  }

  function sameTone(a, b) {
    return !!a && !!b && a.tone_id === b.tone_id &&
        Number(numberValue(a.source)) === Number(numberValue(b.source));
  }

  // What the list says above its rows.
  function tonesStatus() {
    if (tones.list === null) return "Loading the voices\u2026";
    if (tones.list.length === 0) {
      return "This call offers no voices to choose from.";
    }
    if (tones.picked) {
      const now = tones.current && sameTone(tones.current, tones.picked);
      const name = now && typeof tones.current.tone_name === "string" ?
          tones.current.tone_name : "";
      return (name ? "The assistant speaks as " + name + " now. " : "") +
          "The call waits while this list is open: close it to go on.";
    }
    return "Pick the voice the assistant speaks in.";
  }

  // The rows, made again whenever the list changes; the row that had the
  // keyboard keeps it.
  function renderToneList() {
    ui.tonesStatus.textContent = tonesStatus();
    const focused = document.activeElement &&
        ui.toneList.contains(document.activeElement) ?
        document.activeElement.dataset.key : null;
    const rows = (tones.list || []).map((tone) => {
      const key = toneKey(tone);
      const id = key.tone_id + "/" + key.source;
      const checked = tone.is_checked === true;
      const row = el("button", {
        type: "button", class: "call-tone-row", "data-key": id,
        "aria-pressed": String(checked),
      }, [
        el("span", {class: "call-tone-check", "aria-hidden": "true",
                    text: checked ? "\u2713" : ""}),
        el("span", {class: "call-tone-row-name",
                    text: typeof tone.tone_name === "string" &&
                          tone.tone_name ? tone.tone_name : key.tone_id}),
      ]);
      row.classList.toggle("animate", tone.show_animation === true);
      row.addEventListener("click", () => pickTone(key, checked));
      const item = el("li", {class: "call-tone-item"}, [row]);
      item.classList.toggle("separated", tone.show_separator_line !== false);
      return item;
    });
    ui.toneList.replaceChildren(...rows);
    if (focused) {
      const again = ui.toneList.querySelector(
          "[data-key=\"" + CSS.escape(focused) + "\"]");
      if (again) again.focus();
    }
  }

  async function openTones() {
    if (tones.open || page.left() || !live()) return;
    tones.open = true;
    tones.list = null;
    tones.current = null;
    tones.picked = null;
    const generation = ++tones.generation;
    pageState("tones", "open");
    renderToneList();
    render();
    ui.tonesClose.focus();
    send(models.toneName, "Click", {}, "tone name");
    const current = () =>
        generation === tones.generation && !page.left();
    let model = null;
    try {
      // Made, the selector is open for the library too (the arrow turns).
      model = await createViewModel(CallToneSelectorViewModel);
      if (!current()) {
        release(model);
        return;
      }
      tones.model = model;
      const name = nameOf(CallToneSelectorViewModel);
      await Promise.all([
        follow(model, name, "tone_list", (value) => {
          if (!current()) return;
          tones.list = value && Array.isArray(value.tone_list) ?
              value.tone_list : [];
          const first = tones.list.length > 0 &&
              !ui.toneList.querySelector(".call-tone-row");
          renderToneList();
          // The keyboard goes to the voice in use once the rows show.
          if (first && document.activeElement === ui.tonesClose) {
            const row = ui.toneList.querySelector(
                ".call-tone-row[aria-pressed=\"true\"]") ||
                ui.toneList.querySelector(".call-tone-row");
            if (row) row.focus();
          }
        }),
        follow(model, name, "current_tone", (value) => {
          if (!current()) return;
          tones.current = value && typeof value === "object" ? value : null;
          renderToneList();
        }),
      ]);
    } catch (e) {
      fail("voices", e);
      if (!current()) return;
      tones.list = [];
      renderToneList();
      ui.tonesStatus.textContent = "The voices could not be shown.";
    }
  }

  // A press on a voice: the one in use is left as it is (picking it again
  // would only hold the call's sound).
  function pickTone(key, checked) {
    if (!tones.model || checked) return;
    tones.picked = key;
    pageState("tone_pick", key.tone_id);
    renderToneList();
    send(tones.model, "SelectTone", {tone_key: key}, "select tone");
  }

  // Closes the list: the view model hears Dispose (the call's sound comes
  // back) and goes.
  function closeTones(how) {
    if (!tones.open) return;
    tones.open = false;
    ++tones.generation;
    const model = tones.model;
    tones.model = null;
    tones.list = null;
    pageState("tones", "closed");
    if (model) {
      send(model, "Dispose", {}, "close voices").finally(() => release(model));
    }
    ui.tones.hidden = true;
    ui.tone.setAttribute("aria-expanded", "false");
    if (how !== "ended" && !page.left()) ui.tone.focus();
  }

  return {state: tones, render: renderTone, open: openTones,
          close: closeTones};
}
