// Added to the built-in chat page by the history selection test. It signs
// in with the page's stand-in button, waits for the history pane's first
// page, then uses its selection mode as a person would: ticks three rows,
// selects all, unticks one, deletes the selection (which the library cannot
// do yet), moves three rows into a project, and starts a new conversation. What the pane showed after each
// step is handed out through the shell's "log" command in the chat road
// test page's line format; it holds still once for a screenshot.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {steps: [], opened: [], moved: [], project: "",
                project_ids: []};
  const summary = {ok: true, problems: []};

  window.addEventListener("tavelin:open-conversation",
                          (event) => seen.opened.push(event.detail.id));

  const data = () => $("history").dataset;

  async function until(test, name) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    summary.ok = false;
    summary.problems.push("timed out: " + name + " (" +
                          $("history-status").textContent + ")");
    return false;
  }

  function snapshot(name) {
    const items = Array.from(document.querySelectorAll(
        "#history-list .history-item"));
    seen.steps.push({
      name: name,
      ids: items.map((e) => e.dataset.id),
      ticked: items.filter((e) => e.classList.contains("selected"))
          .map((e) => e.dataset.id),
      boxes: document.querySelectorAll(
          "#history-list .history-check:checked").length,
      count: Number(data().selectedCount || -1),
      count_text: $("history-count").textContent,
      total: Number(data().total || -1),
      all_ticked: $("history-select-all").checked,
      status: $("history-status").textContent,
      error: $("history-status").classList.contains("error"),
      // The sidebar's buttons that start a conversation, by their text.
      starters: Array.from(document.querySelectorAll("#sidebar button"))
          .filter((b) => b.getClientRects().length > 0 &&
                         /^New\b/.test(b.textContent.trim()))
          .map((b) => b.textContent.trim()),
      open_rows: document.querySelectorAll(
          "#history-list [aria-selected='true']").length,
      foreign: document.querySelectorAll(
          "#history img, #history b, #history script").length,
    });
  }

  async function holdForShot(name) {
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: name})});
    await sleep(2500);
  }

  function parts(line, id) {
    const PART = 240;
    if (line.length <= PART) return [line];
    const n = Math.ceil(line.length / PART);
    const out = [];
    for (let k = 0; k < n; ++k) {
      out.push("chat_road_part " + id + " " + k + " " + n + " " +
               line.slice(k * PART, (k + 1) * PART));
    }
    return out;
  }

  async function handOut() {
    const lines = parts("chat_road_record " + JSON.stringify(seen),
                        "selection");
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  function rows() {
    return Array.from(document.querySelectorAll(
        "#history-list .history-item:not(.pinned) .history-open"));
  }

  async function main() {
    if (!await until(() => !$("sign-in").hidden || !$("history").hidden,
                     "sign-in or history")) {
      return;
    }
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    if (!await until(() => Number(data().answers || 0) >= 1 &&
                           data().loading !== "true", "first page")) {
      return;
    }
    $("history-select").click();
    await until(() => data().selecting === "true" &&
                      Number(data().total || 0) > 0, "selection mode");
    const three = rows().slice(0, 3);
    for (const row of three) {
      row.click();
      await sleep(150);
    }
    // The count and the rows' ticks come in separate renders; a loaded
    // machine can show one before the other.
    await until(() => data().selectedCount === "3" &&
                      document.querySelectorAll(
                          "#history-list .history-check:checked").length === 3,
                "three ticked");
    await sleep(400);
    snapshot("three ticked");
    await holdForShot("history_selection.png");

    // As above, the rows' ticks may follow the count a render later.
    const items = () => document.querySelectorAll(
        "#history-list .history-item");
    const tickedRows = () => document.querySelectorAll(
        "#history-list .history-item.selected");
    $("history-select-all").click();
    await until(() => data().selectedCount === data().total &&
                      tickedRows().length === items().length, "all");
    await sleep(400);
    snapshot("all");

    rows()[0].click();
    await until(() => Number(data().selectedCount) ===
                      Number(data().total) - 1 &&
                      tickedRows().length + 1 === items().length,
                "one unticked");
    await sleep(400);
    snapshot("one unticked");

    const batches = Number(data().batches || 0);
    $("history-delete").click();
    // The pane asks first; the delete goes out once it is confirmed.
    await until(() => data().confirm === "open", "the confirmation");
    $("history-confirm-delete").click();
    await until(() => Number(data().batches || 0) > batches, "delete");
    await sleep(400);
    snapshot("delete");

    // Three rows into the "Recipes" project.
    $("history-select-done").click();
    await sleep(300);
    $("history-select").click();
    await until(() => data().selecting === "true" &&
                      Number(data().projects || 0) > 0, "projects");
    const picker = $("history-project");
    const recipes = Array.from(picker.options).find(
        (o) => o.textContent === "Recipes");
    seen.options = Array.from(picker.options).map((o) => o.textContent);
    if (recipes) {
      picker.value = recipes.value;
      picker.dispatchEvent(new Event("change"));
      seen.project = recipes.value;
    }
    const moving = rows().slice(0, 3);
    seen.moved = moving.map((b) => b.parentElement.dataset.id);
    for (const row of moving) {
      row.click();
      await sleep(150);
    }
    await until(() => data().selectedCount === "3", "three to move");
    const before = Number(data().batches || 0);
    $("history-move").click();
    await until(() => Number(data().batches || 0) > before, "move");
    await until(() => !seen.moved.some((id) => document.querySelector(
        "#history-list .history-item[data-id=\"" + id + "\"]")),
                "moved rows dropped");
    await sleep(400);
    snapshot("moved");
    // What the project's list holds now, as a projects page reads it.
    seen.project_ids = await new Promise((resolve) => {
      const callback = shell.transformCallback((payload) => {
        const answer = payload && payload.data;
        const list = answer && answer.data && Array.isArray(answer.data.list) ?
            answer.data.list : [];
        resolve(list.map((c) => c && c.id));
      });
      shell.invoke("biz_model_async_call", {
        model: "kProject", method: 6, callback: callback,
        params: {project_id: seen.project, agent_id: "naQivTmsDa",
                 page_size: 20}}).catch(() => resolve([]));
      setTimeout(() => resolve(["timed out"]), LIMIT_MS);
    });

    $("new-conversation").click();
    await until(() => document.querySelectorAll(
        "#history-list [aria-selected='true']").length === 0,
                "new conversation");
    await sleep(400);
    snapshot("new conversation");
  }

  main().catch((e) => {
    summary.ok = false;
    summary.problems.push("probe: " + (e && e.message));
  }).finally(handOut);
})();
