// The scheme bridge: requests of the application's own URI schemes handed
// to their handlers, and the handlers' answers handed back to the engine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "webshell/app_internal.h"
#include "webshell/main_queue.h"

namespace webshell {

namespace internal {

std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos)
    return {};
  return std::string(url.substr(0, colon));
}

}  // namespace internal

namespace {

bool IsValidSchemeName(std::string_view scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z'))
    return false;
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  }
  static const std::set<std::string_view> kReserved = {
      "about", "blob",  "data",       "file", "ftp",
      "http",  "https", "javascript", "ws",   "wss"};
  return kReserved.count(scheme) == 0;
}

// An input stream over a SchemeBodyReader. The engine reads it
// asynchronously, which for a stream without an asynchronous read of its
// own runs each read on a worker thread, one read at a time: the body never
// sits in memory whole, and the main thread never waits for it.
struct BodyReaderStream {
  GInputStream parent_instance;
  // Handed from the main thread to the pool's threads by GLib, which the
  // race detector does not see: the atomic makes the hand-over visible.
  std::atomic<SchemeBodyReader*> reader;
  // Reads run on GIO's worker threads and the finalizer on the thread of
  // the last reference, which GLib orders by locks ThreadSanitizer does
  // not see; each read ends with a release that the finalizer acquires.
  std::atomic<uint64_t> reads;
};

struct BodyReaderStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(BodyReaderStream, body_reader_stream, G_TYPE_INPUT_STREAM)

gssize BodyReaderStreamRead(GInputStream* stream,
                            void* buffer,
                            gsize count,
                            GCancellable* cancellable,
                            GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error))
    return -1;
  auto* self = reinterpret_cast<BodyReaderStream*>(stream);
  SchemeBodyReader* reader = self->reader.load(std::memory_order_acquire);
  int64_t n = reader ? reader->Read(static_cast<char*>(buffer), count) : -1;
  self->reads.fetch_add(1, std::memory_order_release);
  if (n < 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                        "reading the response body failed");
    return -1;
  }
  return static_cast<gssize>(n);
}

void BodyReaderStreamFinalize(GObject* object) {
  auto* self = reinterpret_cast<BodyReaderStream*>(object);
  self->reads.load(std::memory_order_acquire);
  delete self->reader.exchange(nullptr, std::memory_order_acq_rel);
  self->reader.~atomic();
  self->reads.~atomic();
  G_OBJECT_CLASS(body_reader_stream_parent_class)->finalize(object);
}

void body_reader_stream_class_init(BodyReaderStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = BodyReaderStreamFinalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = BodyReaderStreamRead;
}

void body_reader_stream_init(BodyReaderStream* self) {
  new (&self->reader) std::atomic<SchemeBodyReader*>(nullptr);
  new (&self->reads) std::atomic<uint64_t>(0);
}

GInputStream* NewBodyReaderStream(std::unique_ptr<SchemeBodyReader> reader) {
  auto* stream = static_cast<BodyReaderStream*>(
      g_object_new(body_reader_stream_get_type(), nullptr));
  stream->reader.store(reader.release(), std::memory_order_release);
  return G_INPUT_STREAM(stream);
}

// Holds a scheme request until its handler answers, as ReplyHolder does.
class SchemeRequestHolder {
 public:
  SchemeRequestHolder(WebKitURISchemeRequest* request,
                      std::thread::id main,
                      uint64_t generation)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        main_(main),
        generation_(generation) {}
  ~SchemeRequestHolder() {
    if (std::this_thread::get_id() == main_) {
      g_object_unref(request_);
      return;
    }
    // An answer given on a worker once the main loop has ended is dropped
    // there, with this holder; the request is still the engine's, which
    // only the main thread may touch, and it is given back there (as the
    // App goes, at the latest) rather than kept for good.
    internal::MainQueue::Get().ReleaseOnMain(
        generation_, [request = request_] { g_object_unref(request); });
  }
  SchemeRequestHolder(const SchemeRequestHolder&) = delete;
  SchemeRequestHolder& operator=(const SchemeRequestHolder&) = delete;

  void Finish(SchemeResponse response) {
    GInputStream* stream = nullptr;
    gint64 length = -1;
    if (response.body_reader) {
      stream = NewBodyReaderStream(std::move(response.body_reader));
      length = response.body_length;
    } else {
      auto* body = new std::string(std::move(response.body));
      length = static_cast<gint64>(body->size());
      GBytes* bytes = g_bytes_new_with_free_func(
          body->data(), body->size(),
          [](gpointer data) { delete static_cast<std::string*>(data); }, body);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* out =
        webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    std::string type = response.content_type.empty()
                           ? std::string("application/octet-stream")
                           : response.content_type;
    webkit_uri_scheme_response_set_status(out, response.status, nullptr);
    webkit_uri_scheme_response_set_content_type(out, type.c_str());
    SoupMessageHeaders* headers =
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(out, headers);
    webkit_uri_scheme_request_finish_with_response(request_, out);
    g_object_unref(out);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::thread::id main_;
  uint64_t generation_;
};

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<App::Impl::SchemeEntry*>(data);
  App::Impl* app = entry->app;
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    for (const auto& [label, e] : app->windows) {
      if (e.impl->view == view)
        req.webview_label = e.impl->webview_label;
    }
  }
  uint64_t generation = app->generation;
  auto holder = std::make_unique<SchemeRequestHolder>(request, app->main_thread,
                                                      generation);
  std::thread::id main = app->main_thread;
  SchemeResponder responder([holder = std::move(holder), generation,
                             main](SchemeResponse r) mutable {
    if (std::this_thread::get_id() == main) {
      holder->Finish(std::move(r));
      return;
    }
    internal::MainQueue::Get().Post(
        generation, [holder = std::move(holder), r = std::move(r)]() mutable {
          holder->Finish(std::move(r));
        });
  });
  entry->handler(req, std::move(responder));
}

}  // namespace

bool App::RegisterUriScheme(const std::string& scheme,
                            UriSchemeHandler handler) {
  if (!handler || !IsValidSchemeName(scheme) || impl_->schemes.count(scheme))
    return false;
  auto entry = std::make_unique<Impl::SchemeEntry>();
  entry->app = impl_.get();
  entry->handler = std::move(handler);
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(),
                                         OnSchemeRequest, entry.get(), nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              scheme.c_str());
  impl_->schemes[scheme] = std::move(entry);
  return true;
}

}  // namespace webshell
