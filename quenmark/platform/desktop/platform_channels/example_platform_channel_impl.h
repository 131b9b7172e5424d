// The desktop side of the example feature's platform channel "kExample".
//
// - PickImage opens the desktop's file-open dialog for images (several may be
//   chosen) and answers with their paths; a cancelled or failed dialog
//   answers an empty list, never an error.
// - ScreenOrientationChangedEvent fires (value 1) whenever the display turns
//   between landscape and portrait.
// - GetPermissionGrantState answers granted and RequestPermissions answers
//   at once with the mask it was asked for: a desktop has no run-time
//   permission for a dialog the user drives.
// - ShareFile answers the channel error (code -1); SystemBarStateChangedEvent
//   never fires. The desktop has no such services.
//
// Threads: the framework calls the channel on the main looper, where answers
// and events are delivered too. The dialog and the display watch run on the
// thread of the default GLib main context (the shell's GTK thread); the
// request reaches it through the worker looper, so that a request cancelled
// before its turn shows no dialog.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quenmark/generated/example/example_platform_channels.h"
#include "quenmark/platform/desktop/platform_channels/platform_channel_factories.h"

namespace tv::Example {

class ExamplePlatformChannelImpl
    : public ExamplePlatformChannelImplStub,
      public AutoRegister<ExamplePlatformChannelImpl> {
 public:
  static constexpr char kRegisteredName[] = "kExample";
  // The dialog's single filter.
  static constexpr char kImagePattern[] = "*.jpg;*.jpeg;*.png;*.bmp;*.gif";

  ExamplePlatformChannelImpl();
  ~ExamplePlatformChannelImpl() override;

 protected:
  kevda::Result<Client::ShareFileResult, kevda::GenericError> OnInvokeShareFile(
      const kevda::ViewContext& context,
      std::string path) override;
  kevda::Result<Client::GetPermissionGrantStateResult, kevda::GenericError>
  OnInvokeGetPermissionGrantState(const kevda::ViewContext& context,
                                  int64_t permissions) override;
  std::shared_ptr<base::CancellationToken> OnInvokeAsyncPickImage(
      const kevda::ViewContext& context,
      int64_t image_source,
      int32_t count,
      kevda::MethodResultFunction result) override;
  std::shared_ptr<base::CancellationToken> OnInvokeAsyncRequestPermissions(
      const kevda::ViewContext& context,
      int64_t permissions,
      kevda::MethodResultFunction result) override;
  std::shared_ptr<base::CancellationToken>
  OnSubscribeScreenOrientationChangedEvent(const kevda::ViewContext& context,
                                           int64_t subscription_id) override;
};

// Shows a modal file-open dialog without owner window, filtered by `pattern`
// (globs separated by ";", matched without regard to case), and calls `done`
// once with the chosen files' paths as UTF-8, in the dialog's order; empty
// when cancelled or when there is no display. Paths that are not valid in
// UTF-8 are left out. Must run on the default GLib main context's thread.
void PickImageFiles(const std::string& pattern,
                    std::function<void(std::vector<std::string>)> done);

}  // namespace tv::Example
