#include "kevda/framework/mvvm/view_context.h"

namespace kevda {

ViewContext::ViewContext() = default;
ViewContext::ViewContext(const ViewContext&) = default;
ViewContext& ViewContext::operator=(const ViewContext&) = default;
ViewContext::~ViewContext() = default;

std::shared_ptr<ViewContext> ViewContext::None() {
  // Never destroyed: view models may still hold it while static objects go
  // at exit.
  static const auto* none =
      new std::shared_ptr<ViewContext>(std::make_shared<NoneViewContext>());
  return *none;
}

NoneViewContext::NoneViewContext()
    : configuration_(MutableState<Configuration>::Create(Configuration())) {}

NoneViewContext::~NoneViewContext() = default;

const State<Configuration>& NoneViewContext::configuration() const {
  return configuration_;
}

}  // namespace kevda
