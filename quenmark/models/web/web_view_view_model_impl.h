// View-model type 47, the native side of an embedded web page: it declares
// the states such a page can be told and the four actions it can send. Here
// the actions have no effect and nothing sets the states.
#pragma once

#include "quenmark/generated/web/web_view_models.h"

namespace tv::Web {

class WebViewViewModelImpl : public WebViewViewModelStub {
 public:
  WebViewViewModelImpl();
  ~WebViewViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleBindWebView(BindWebViewArgs&& args) override;
  void HandleUnbindWebView(UnbindWebViewArgs&& args) override;
  void HandleClearState(ClearStateArgs&& args) override;
  void HandlePerformAlertAction(PerformAlertActionArgs&& args) override;
};

}  // namespace tv::Web
