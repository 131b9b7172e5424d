// The context a view model runs in: above all the configuration (locales,
// screen scale, brightness) of the page it belongs to, as an observable state
// so that resources chosen for the view follow its changes.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/locale/locale.h"
#include "kevda/framework/mvvm/state.h"

namespace kevda {

class ViewContext {
 public:
  ViewContext();
  ViewContext(const ViewContext&);
  ViewContext& operator=(const ViewContext&);
  virtual ~ViewContext();

  virtual const State<Configuration>& configuration() const = 0;

  // The one empty context of the process (a default configuration), shared
  // by every caller. Safe to call from any thread.
  static std::shared_ptr<ViewContext> None();
};

// The context of a view model that has none of its own.
class NoneViewContext : public ViewContext {
 public:
  NoneViewContext();
  ~NoneViewContext() override;

  const State<Configuration>& configuration() const override;

 private:
  MutableState<Configuration> configuration_;
};

}  // namespace kevda
