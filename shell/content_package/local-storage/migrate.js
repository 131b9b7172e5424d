// The copy's target. The pages' storage already shares this origin, so
// nothing moves: the copy is recorded once, and the shell closes both
// helper windows.
import {invoke, report, shell} from "../bridge.js";

if (shell) {
  invoke("local_storage_migrate_v1_done", {}).catch(
      (e) => report("local-storage", "recording the copy", e));
}
