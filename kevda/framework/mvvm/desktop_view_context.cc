/*
 * Keeps the configuration in one state object that updates write into and moves hand on, so a
 * reference from configuration() sees later updates.
 */
#include "kevda/framework/mvvm/desktop_view_context.h"

#include <utility>

namespace kevda {

DesktopViewContext::DesktopViewContext(int64_t ref, Configuration configuration)
    : ref_(ref),
      configuration_(
          MutableState<Configuration>::Create(std::move(configuration))) {}

DesktopViewContext::DesktopViewContext(DesktopViewContext&& other)
    : ViewContext(other),
      ref_(other.ref_),
      configuration_(other.configuration_) {
  // The copied handle leaves both contexts on one state until the source gets its own here.
  other.configuration_ = MutableState<Configuration>::Create(Configuration());
}

DesktopViewContext& DesktopViewContext::operator=(DesktopViewContext&& other) {
  // Without this check a self-move would replace the context's own state with the default one and
  // lose its observers.
  if (this == &other)
    return *this;
  ViewContext::operator=(other);
  ref_ = other.ref_;
  configuration_ = other.configuration_;
  other.configuration_ = MutableState<Configuration>::Create(Configuration());
  return *this;
}

DesktopViewContext::~DesktopViewContext() = default;

const DesktopViewContext* DesktopViewContext::Of(const ViewContext& context) {
  return dynamic_cast<const DesktopViewContext*>(&context);
}

void DesktopViewContext::UpdateConfiguration(Configuration&& configuration) {
  configuration_.SetValue(std::move(configuration));
}

const State<Configuration>& DesktopViewContext::configuration() const {
  return configuration_;
}

}  // namespace kevda
