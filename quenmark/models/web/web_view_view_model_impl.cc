#include "quenmark/models/web/web_view_view_model_impl.h"

namespace tv::Web {

WebViewViewModelImpl::WebViewViewModelImpl() = default;
WebViewViewModelImpl::~WebViewViewModelImpl() = default;

void WebViewViewModelImpl::OnCreate() {
  WebViewViewModelStub::OnCreate();
}

void WebViewViewModelImpl::OnDispose() {
  WebViewViewModelStub::OnDispose();
}

// Nothing in the application opens a web view yet: the actions are taken
// and change nothing.
void WebViewViewModelImpl::HandleBindWebView(BindWebViewArgs&&) {}
void WebViewViewModelImpl::HandleUnbindWebView(UnbindWebViewArgs&&) {}
void WebViewViewModelImpl::HandleClearState(ClearStateArgs&&) {}
void WebViewViewModelImpl::HandlePerformAlertAction(PerformAlertActionArgs&&) {}

}  // namespace tv::Web
