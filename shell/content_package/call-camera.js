// The call's camera, its button and its panel.
//
// The camera: the call video view model's button turns it on and off
// (OpenVideo from the camera button); pressed while the call still
// connects, it marks the automatic start instead, and the camera turns on
// once the view model asks for that start at the connection (its
// check_permission_for_auto_open_state changes), the press being the
// user's consent. Nothing else turns the camera on. While it is on, the
// call video preview view model's states show which camera is in use,
// whether it is the front one (shown mirrored) and a switch on its way,
// and its Switch camera button asks for the other one; a switch the call
// refuses (no other camera) is said in words and the button goes. The
// camera's pictures go to the assistant only (the library's preview feeds
// the call's video stream): the page shows the states, never pixels. This
// system has no flash light, so the flash-light button of the preview
// view model is never shown. A computer without a camera gets words in
// place of the button.
//
// Made once per call by openCall (call.js) with the page's parts
// (`page`): the layer's nodes, the page's view, its view models, and
// its render, live, send, pageState and fail; `page.left()` says whether
// the layer has gone.
import {CallBizModel} from "./model-ids.js";
import {call} from "./bridge.js";
import {STATUS} from "./call-layer.js";

// The scene of OpenVideo: the call page's camera button.
const SCENE_CAMERA_BUTTON = 1;

export function cameraControls(page) {
  const {ui, view, models, render, live, send, pageState, fail} = page;
  // The camera, as the call video and video preview view models say.
  const camera = {
    device: null,         // the camera in use; null: not heard yet, "": none
    on: false,            // the call video view model's video_enable
    mirror: false,        // the preview's: the front camera, mirrored
    loading: false,       // the preview's: a switch on its way
    guide: false,         // the call video view model's guide_if_needed
    guideShown: false,    // the guide was shown in this call
    guideDone: false,     // the camera was on: no guide any more
    // Pressed while the call connected: the user asked for the camera,
    // which turns on when the view model asks for the automatic start.
    armed: false,
    // The automatic start's state as last heard (undefined: not yet); a
    // change is the view model's ask.
    autoAsk: undefined,
    busy: false,          // an OpenVideo on its way
    single: false,        // a switch was refused: no other camera
    switchClick: 0,       // counts the switch presses
  };

  // The camera's button (only with a camera, the words without one), the
  // camera's states while it is on, and the guide once the call connects.
  function renderCamera(inCall) {
    // An ended call forgets a press that waited for its connection.
    if (!live()) camera.armed = false;
    const known = camera.device !== null;
    const present = known && camera.device !== "";
    const connecting = view.status === STATUS.CONNECTING;
    ui.camera.hidden = !present || !live() || !models.video;
    // Not disabled while an OpenVideo is on its way (the press is ignored
    // then): the button keeps the keyboard.
    ui.camera.disabled = !(inCall || connecting);
    const waiting = camera.armed && !camera.on;
    // The button says what a press does; its look shows the camera on
    // (or asked for), the title why a press keeps it off while waiting.
    ui.camera.classList.toggle("on", camera.on || waiting);
    ui.camera.textContent = camera.on ? "Turn camera off" :
        waiting ? "Keep camera off" : "Turn camera on";
    ui.camera.title = waiting ? "The camera turns on once the call connects" :
        "";
    ui.cameraNone.hidden = !(known && !present && live());
    const shown = present && live() && (camera.on || camera.loading);
    ui.cameraPanel.hidden = !shown;
    ui.root.classList.toggle("camera-shown", shown);
    ui.cameraName.textContent = camera.device || "";
    ui.cameraFacing.textContent = camera.mirror ?
        "Front camera, shown mirrored" : "Rear camera";
    ui.cameraFrame.classList.toggle("mirrored", camera.mirror);
    ui.cameraPanel.setAttribute("aria-busy", String(camera.loading));
    ui.cameraSwitch.hidden = camera.single || !models.preview;
    // Busy while a switch is on its way (a press is ignored then), yet not
    // disabled: the button keeps the keyboard.
    ui.cameraSwitch.disabled = !inCall;
    ui.cameraSwitch.setAttribute("aria-disabled", String(camera.loading));
    ui.cameraNote.textContent = camera.loading ? "Switching camera\u2026" :
        camera.single ? "This computer has no other camera." :
        "The assistant sees this camera. Its picture is not shown here.";
    if (camera.on) camera.guideDone = true;
    const guide = present && inCall && camera.guide && !camera.guideDone &&
        !camera.armed;
    if (guide && !camera.guideShown) {
      camera.guideShown = true;
      pageState("camera_guide", "shown");
      send(models.video, "ReportVideoGreetingGuide", {}, "camera guide");
    }
    ui.cameraGuide.hidden = !guide;
  }

  // Turns the camera on or off (the view model switches it by what the
  // call says now).
  function openVideo() {
    camera.armed = false;
    camera.busy = true;
    render();
    send(models.video, "OpenVideo", {scene: SCENE_CAMERA_BUTTON}, "camera")
        .finally(() => {
          camera.busy = false;
          render();
        });
  }

  // The automatic start: the view model asks for it when the call
  // connects, which the page takes only after the user pressed the camera
  // button for it.
  function onAutoOpen(value) {
    const before = camera.autoAsk;
    camera.autoAsk = value;
    if (before === undefined || before === value) return;
    if (camera.armed && live() && !camera.on && !camera.busy) {
      pageState("camera_auto", "opened");
      openVideo();
    } else {
      pageState("camera_auto", "ignored");
    }
  }

  // The camera the call uses now, as "kCall" says; null when it does not.
  function cameraInUse() {
    return call(CallBizModel, CallBizModel.sync.GetCameraId, {}).then(
        (answer) => answer && typeof answer.id === "string" ? answer.id : null,
        (e) => {
          fail("camera id", e);
          return null;
        });
  }

  // The other camera. A switch the call takes selects it at once (and
  // shows `loading` until its picture runs); one it refuses (no other
  // camera) changes nothing, and the page says so. The press only hands
  // the action over: the library answers the calls around it in their
  // order, so the camera in use after it tells which it was.
  async function switchCamera() {
    if (!models.preview || camera.loading || !live()) return;
    pageState("camera_switch", "pressed");
    const press = ++camera.switchClick;
    const before = await cameraInUse();
    await send(models.preview, "ClickSwitchCamera", {}, "switch camera");
    const after = await cameraInUse();
    if (press !== camera.switchClick || page.left()) return;
    if (before !== null && after === before) {
      camera.single = true;
      pageState("camera_switch", "refused");
      render();
      if (!ui.camera.hidden) ui.camera.focus();
    }
  }

  return {state: camera, render: renderCamera, openVideo, onAutoOpen,
          switchCamera};
}
