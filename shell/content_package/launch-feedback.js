// The launch page's feedback: "Send logs" has the shell upload the
// application's recent logs under a fresh log code, and the upload-log
// model's event 1 tells how it goes. Only the events of the page's own code
// are shown.
import {shell, subscribe} from "./bridge.js";
import {UploadLogBizModel} from "./model-ids.js";

const LOG = UploadLogBizModel;

const button = document.getElementById("feedback-send");
const state = document.getElementById("feedback-state");

let current = "";

const freshCode = () => {
  const bytes = new Uint8Array(8);
  window.crypto.getRandomValues(bytes);
  return "fb-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0"))
      .join("");
};

const show = (text, busy) => {
  state.textContent = text;
  button.disabled = busy;
};

const onEvent = (data) => {
  if (!data || data.log_code !== current || !current) return;
  if (data.status === 2) {
    if (data.uploading) {
      const total = Number(data.total_size) || 0;
      const done = Number(data.current_size) || 0;
      const share = total > 0 ? Math.min(99, Math.floor(done * 100 / total)) : 0;
      show("Uploading " + share + " %", true);
    } else {
      show("Collecting", true);
    }
    return;
  }
  current = "";
  show(data.status === 1 ? "Sent" : "Not sent", false);
};

let subscribed = false;
const follow = () => {
  if (subscribed) return;
  subscribed = true;
  subscribe(LOG, LOG.event.UploadLogChanged, (payload) => {
    if (payload && payload.data) onEvent(payload.data);
  }).catch(() => {});
};

const send = () => {
  follow();
  current = freshCode();
  show("Collecting", true);
  shell.invoke("upload_veskor_log", {key: current}).catch(() => {
    current = "";
    show("Not sent", false);
  });
};

if (shell && button && state) {
  button.addEventListener("click", send);
  window.addEventListener("tavelin-library-running", follow);
  if (window.tavelinLibraryRunning) follow();
}
