// Added to the built-in chat page by the projects page test. It signs in,
// then acts on conversations of the sidebar's list as a person would,
// through each row's "More actions" menu: moves one into a project, pins
// one, copies one into another project (picked in the menu's dialog); it
// hands
// out what the pane showed after each step ("chat_road_record", the chat
// road test page's line format) and goes on to the projects page by the
// pane's link.
(function () {
  "use strict";
  const {sleep} = window.roadProbe;
  const $ = (id) => document.getElementById(id);
  const seen = {page: "history", steps: [], problems: []};
  // Its waits name nothing: main throws what it did not see.
  const until = window.roadProbe.untilIn(seen);

  function count(name) {
    return Number($("history").dataset[name] || 0);
  }

  function rows() {
    return Array.from(document.querySelectorAll("#history-list .history-item"));
  }

  function snapshot(name) {
    const items = rows();
    seen.steps.push({
      name: name,
      ids: items.map((e) => e.dataset.id),
      pinned: items.map((e) => e.classList.contains("pinned")),
      status: $("history-status").textContent,
      error: $("history-status").classList.contains("error"),
    });
  }

  function unpinned(n) {
    const items = rows().filter((e) => !e.classList.contains("pinned"));
    return items[n];
  }

  function menuEntry(label) {
    const menu = $("history-row-menu");
    return menu ? Array.from(menu.querySelectorAll("[role=menuitem]"))
        .find((b) => b.textContent === label) : null;
  }

  async function act(row, label, project) {
    const before = count("operations");
    row.querySelector(".history-menu-button").click();
    if (!await until(() => menuEntry(label))) {
      throw new Error(label + ": not in the row's menu");
    }
    menuEntry(label).click();
    if (project) {
      if (!await until(() => $("history-pick") && !$("history-pick").hidden &&
                             $("history-pick-project").options.length > 0)) {
        throw new Error(label + ": no project list");
      }
      const select = $("history-pick-project");
      const option = Array.from(select.options).find(
          (o) => o.textContent === project);
      if (!option) throw new Error(label + ": no project " + project);
      select.value = option.value;
      $("history-pick-go").click();
    }
    if (!await until(() => count("operations") > before)) {
      seen.problems.push(label + ": no answer");
    }
    await sleep(300);
  }

  async function main() {
    if (!await until(() => !$("sign-in").hidden || !$("history").hidden)) {
      throw new Error("neither sign-in nor history came up");
    }
    if (!$("sign-in").hidden) $("standin-sign-in").click();
    if (!await until(() => !$("history").hidden && count("answers") >= 1 &&
                           rows().length > 0)) {
      throw new Error("the history pane did not fill");
    }
    snapshot("first page");
    const moved = unpinned(0);
    seen.moved = moved.dataset.id;
    await act(moved, "Move to project…", "Recipes");
    snapshot("moved");
    const pinned = unpinned(0);
    seen.pinned = pinned.dataset.id;
    await act(pinned, "Pin");
    snapshot("pinned");
    const copied = unpinned(1);
    seen.copied = copied.dataset.id;
    await act(copied, "Copy to project…", "Thesis");
    snapshot("copied");
  }

  window.roadProbe.run(main, seen, async () => {
    await window.roadProbe.handOut("history", seen);
    $("history-projects").click();
  });
})();
