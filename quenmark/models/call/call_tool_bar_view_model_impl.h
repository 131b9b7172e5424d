// The tool bar of the call page: which entries it shows. The microphone,
// subtitle and hang-up entries are always there; the video entry is listed
// once the call has an agent, shown as that agent's video-phone
// configuration allows. The list is rebuilt at creation and whenever the
// typed "kCall" has fetched a call configuration.
//
// Lives on kevda's main looper: the view model is made and released there
// and the typed model fires its events there.
#pragma once

#include <string>

#include "base/threading/looper_checker.h"
#include "quenmark/generated/call/call_records.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallToolBarViewModelImpl : public CallToolBarViewModelStub {
 public:
  // The entries' identifiers, in the order they are listed.
  static constexpr char kExtensionVideo[] = "kExtensionVideo";
  static constexpr char kExtensionMic[] = "kExtensionMic";
  static constexpr char kExtensionSubtitle[] = "kExtensionSubtitle";
  static constexpr char kExtensionHangUp[] = "kExtensionHangUp";

  CallToolBarViewModelImpl();
  ~CallToolBarViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;

 private:
  // Rebuilds the list and stores it; the page hears it every time, also
  // when nothing changed.
  void UpdateExtensionInfo();
  static void AddExtensionInfo(ExtensionList& list,
                               const std::string& extension_id,
                               bool visible);

  base::threading::LooperChecker checker_{"CallToolBarViewModelImpl"};
};

}  // namespace tv::Call
