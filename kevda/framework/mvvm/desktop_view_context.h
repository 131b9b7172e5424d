// The view context of a desktop page: a reference number chosen by its
// creator and the page's observable configuration.
#pragma once

#include <cstdint>

#include "kevda/framework/mvvm/view_context.h"

namespace kevda {

class DesktopViewContext : public ViewContext {
 public:
  DesktopViewContext(int64_t ref, Configuration configuration);
  // The moved-to context takes over the reference number and the very state
  // object (its observers included); the moved-from one is left with a new
  // state of a default configuration that nobody observes.
  DesktopViewContext(DesktopViewContext&& other);
  DesktopViewContext& operator=(DesktopViewContext&& other);
  ~DesktopViewContext() override;

  // `context` as a desktop context; null for any other kind.
  static const DesktopViewContext* Of(const ViewContext& context);

  // Replaces the configuration, ending any binding of the state to another
  // one; the observers are told synchronously on the calling thread.
  void UpdateConfiguration(Configuration&& configuration);

  const State<Configuration>& configuration() const override;
  int64_t ref() const { return ref_; }

 private:
  int64_t ref_;
  MutableState<Configuration> configuration_;
};

}  // namespace kevda
