// Added to the built-in chat page by the test. Once the page offers its
// sign-in, it signs in with the shell's "login_success" command as the
// page's stand-in sign-in does, and in the very continuation where that
// command's answer arrives, with nothing awaited in between and no retry,
// asks the three business models for the signed-in user's data: the
// favorites of type 1 (kFavorite), the first page of memories (kMemory,
// which pages reach through the memory list's view model, as the memory
// page does) and the first page of projects (kProject). Each answer goes
// out through the shell's "log" command in the chat road test page's line
// format, and is shown on the page for a screenshot.
(function () {
  "use strict";
  const shell = window.__WEBSHELL__;
  const LIMIT_MS = 30000;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = {};
  const summary = {ok: true, problems: []};

  async function until(name, test) {
    const end = Date.now() + LIMIT_MS;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(50);
    }
    summary.ok = false;
    summary.problems.push(name);
    return false;
  }

  // One asynchronous model call; resolves with what came back: the answer,
  // or the bridge's refusal of the call or of its start.
  function call(model, method, params) {
    return new Promise((resolve) => {
      let settled = false;
      const settle = (value) => {
        if (!settled) {
          settled = true;
          resolve(value);
        }
      };
      const callback = shell.transformCallback((payload) => {
        if (payload && "error" in payload) {
          settle({refused: String(payload.error)});
        } else {
          settle({answer: payload ? payload.data : null});
        }
      });
      shell.invoke("biz_model_async_call", {
        model: model, method: method, params: params, callback: callback,
      }).then((started) => {
        if (started && started.code !== 0) {
          settle({refused: "not started: " + (started.message || "")});
        }
      }, (e) => settle({refused: "rejected: " + ((e && e.message) || e)}));
    });
  }

  // The memory list's view model, made at once; resolves with its first
  // list, its first toast (a failure) or its empty view, whichever comes
  // first.
  function memoryList(ids) {
    const vm = ids.MemoryListViewModel;
    return new Promise((resolve) => {
      let settled = false;
      let handle = null;
      const settle = (value) => {
        if (settled) return;
        settled = true;
        if (handle !== null) {
          shell.invoke("view_model_release", {handle: handle}).catch(() => {});
        }
        resolve(value);
      };
      const observe = (name, test) => {
        const callback = shell.transformCallback((payload) => {
          if (!payload || !("data" in payload)) return;
          const value = ids.stateValue(payload.data, name);
          if (test(value)) settle({answer: {[name]: value}});
        });
        return shell.invoke("view_model_observe", {
          handle: handle, state_id: ids.stateId(vm, name), callback: callback});
      };
      shell.invoke("view_model_create", {type: vm.type}).then((made) => {
        handle = made;
        return Promise.all([
          observe("memory_list", (v) => v && Array.isArray(v.memory_list) &&
                                         v.memory_list.length > 0),
          observe("toast", (v) => v && v.type !== 0),
          observe("empty_view_visible", (v) => v === true),
        ]);
      }).catch((e) => settle({refused: "view model: " +
                                       ((e && e.message) || e)}));
      setTimeout(() => settle({refused: "no list in time"}), LIMIT_MS);
    });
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
    const lines = parts("chat_road_record " + JSON.stringify(seen), "signin");
    for (let i = 0; i < lines.length; i += 20) {
      await Promise.all(lines.slice(i, i + 20).map(
          (message) => shell.invoke("log", {level: 3, message: message})));
    }
    await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                  JSON.stringify(summary)});
  }

  // What the answers hold, where the screenshot shows it.
  function show(answers) {
    const box = document.createElement("pre");
    box.id = "sign-in-probe";
    box.style.cssText = "position:fixed;left:16px;bottom:16px;z-index:99;" +
        "margin:0;padding:12px;max-width:70%;background:#fff;color:#000;" +
        "border:2px solid #3a6;font:13px monospace;white-space:pre-wrap";
    const lines = ["Signed in; first calls answered:"];
    for (const [name, got] of Object.entries(answers)) {
      const reply = got.answer || {};
      const ok = reply.suc === true || reply.success === true ||
                 !!reply.memory_list;
      lines.push(name + ": " + (got.refused ? "refused " + got.refused :
                                ok ? "ok" : "failed " + JSON.stringify(reply)
                                                            .slice(0, 120)));
    }
    box.textContent = lines.join("\n");
    document.body.appendChild(box);
  }

  async function main() {
    const ids = await import("./model-ids.js");
    const favorites = ids.FavoriteBizModel;
    const projects = ids.ProjectBizModel;
    await until("sign-in offered", () => $("sign-in") && !$("sign-in").hidden);
    // A fresh token for each run, as the stand-in sign-in makes it; the
    // stand-in takes any.
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    const token = "standin-" +
        Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    let pending = null;
    await shell.invoke("login_success", {
      login_info: {mv_user: "standin-user", user_id: "standin-user",
                   token: token, nickname: "Stand-in test user"},
    }).then(() => {
      // The answer's own continuation: the library must hold the user now.
      pending = Promise.all([
        call(favorites.name, favorites.async.FetchFavoriteInfoList,
             {type: 1, force_reload: true}),
        memoryList(ids),
        call(projects.name, projects.async.GetProjectListInPage,
             {offset: 0, page_size: 40}),
      ]);
    });
    const [fav, mem, proj] = await pending;
    seen.favorites = fav;
    seen.memories = mem;
    seen.projects = proj;
    show(seen);
    await sleep(300);
    await shell.invoke("log", {level: 3, message: "chat_road_mark " +
        JSON.stringify({step: "shot", name: "signed_in.png"})});
    await sleep(2500);
  }

  main().catch((e) => {
    summary.ok = false;
    summary.problems.push("probe: " + (e && e.message));
  }).finally(handOut);
})();
