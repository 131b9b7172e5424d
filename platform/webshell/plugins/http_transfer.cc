/*
 * Sends an HTTP request one hop at a time and keeps the threads on which such requests can run.
 * PerformHttpRequest loops over the redirect chain: it puts the address to `allow_url`, has
 * PerformOnce make a single exchange on a curl handle of its own, then decides what of the method,
 * body and header fields goes on to the next address. During an exchange curl calls OnHeader,
 * OnBody and OnProgress on the same thread. They share one Hop, whose flags tell PerformOnce why a
 * transfer was stopped. HttpThreads is separate from this: it runs jobs up to a limit, and joins
 * them when it is destroyed.
 */
#include "webshell/plugins/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "webshell/plugins/url_scope.h"

namespace webshell::plugins {
namespace {

// Requests may start on several threads at once, so call_once makes the later ones wait until the
// global setup is finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsIgnoringCase(h.first, name);
  });
}

// Header lines arrive with their line ending, so CR and LF go from the back: " text/html\r\n"
// becomes "text/html".
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

// Lives on PerformOnce's stack for one curl_easy_perform. The callbacks run inside that call, so
// the fields need no lock.
struct Hop {
  const HttpRequest* request = nullptr;
  bool following_redirects = false;  // a 3xx body here is not the final body
  CURL* curl = nullptr;
  HttpResponse response;
  uint64_t received = 0;  // body bytes of this hop
  bool too_large = false;
  bool canceled = false;
  bool sink_failed = false;
  std::string sink_error;
};

// curl calls this once for each header line. Returning anything but the full length would abort
// the transfer, so lines that are not kept still report it.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (interim or final): its head replaces what came before.
    hop->response.headers.clear();
    hop->response.status_text.clear();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which leaves "Not Found". Without a
    // second space the text stays empty.
    size_t first = line.find(' ');
    size_t second =
        first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos)
      hop->response.status_text = Trim(line.substr(second + 1));
    return size * count;
  }
  // The blank line that ends the head has no colon and is passed over, as are lines that begin
  // with a space or tab. Repeated fields stay separate entries in order of arrival.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' &&
      line[0] != '\t') {
    hop->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                       Trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Returning 0 for a piece makes curl end the transfer with a general write error, so each such
// exit first records its own reason in the Hop.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * count;
  if (hop->request->canceled && hop->request->canceled()) {
    hop->canceled = true;
    return 0;
  }
  // The piece that would cross the limit is dropped whole: with a limit of 100000 and 98304
  // received, a piece of 16384 is refused and the sink sees none of it. A body of exactly the
  // limit passes.
  if (hop->received + length > hop->request->max_body_bytes) {
    hop->too_large = true;
    return 0;
  }
  hop->received += length;
  long status = 0;
  // Asked of the handle, since `response.status` is filled in only after the transfer.
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &status);
  const bool final_body = !(hop->following_redirects && IsRedirect(status));
  // Without a sink a redirect's body is collected too, and is discarded with that hop's response
  // when the chain goes on.
  if (!hop->request->body_sink) {
    hop->response.body.append(data, length);
  } else if (final_body &&
             !hop->request->body_sink(std::string_view(data, length),
                                      &hop->sink_error)) {
    hop->sink_failed = true;
    return 0;
  }
  if (hop->request->on_chunk && final_body) {
    curl_off_t total = -1;
    curl_easy_getinfo(hop->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    hop->request->on_chunk(
        length, total >= 0 ? std::optional<uint64_t>(total) : std::nullopt);
  }
  return length;
}

// curl also calls this while no data moves, so a cancel is noticed during a connect or a silent
// wait, when OnBody is not called. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->request->canceled && hop->request->canceled()) {
    hop->canceled = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One request to `url` without following its redirect.
HttpResponse PerformOnce(const HttpRequest& request,
                         const std::string& method,
                         const std::string& url,
                         const HttpHeaders& headers,
                         const std::optional<std::string>& body,
                         bool following_redirects,
                         std::string* location) {
  // Errors are returned in this fresh response and not in `hop.response`, so a partly received
  // head or body never reaches the caller.
  HttpResponse failed;
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    failed.error = "could not start a request";
    return failed;
  }
  Hop hop;
  hop.request = &request;
  hop.following_redirects = following_redirects;
  hop.curl = curl.get();
  // Starts out empty so that the error path can tell whether curl wrote a message here.
  char error_text[CURL_ERROR_SIZE] = {0};

  // curl keeps only the pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const std::string& line) {
    // Appending returns the head of the list (the new one for an empty
    // list), or null with the list untouched.
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str()))
      (void)list.release(), list.reset(head);
  };
  // curl reads "Name:" as a request to leave the field out, and "Name;" as the field with an empty
  // value. Hence the semicolon for empty values.
  for (const auto& [name, value] : headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);
  // The library would add its own defaults for these otherwise.
  add_header("Expect:");
  if (body && !HasHeader(headers, "content-type"))
    add_header("Content-Type:");

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The authorities the rest of the application trusts: the library's TLS
  // takes SSL_CERT_FILE in place of the system's file, so the shell's
  // requests do too (the library's HTTP client sets its own bundle path).
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  // Progress calls are off by default; without this OnProgress would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Lets curl refuse a body by its announced length before any of it arrives. OnBody counts the
  // actual bytes, for bodies that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.max_body_bytes));
  if (request.connect_timeout_ms)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout_ms));
  if (request.timeout_ms)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.timeout_ms));
  if (request.decode_content)
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  // A HEAD never sends a body, and a plain GET needs no option. Everything else is set up as a
  // POST and then renamed, so a DELETE without a body goes out as DELETE with an empty one.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (body || method != "GET") {
    const std::string& data = body ? *body : std::string();
    // The size goes first because curl copies that many bytes in the next call; otherwise it would
    // stop at the first NUL. The copy is needed because `data` is gone before the transfer starts.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, data.c_str());
    if (method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  // The flags are looked at before `code`: a stop by a callback also shows up as a curl error,
  // whose general text would hide the real reason.
  if (hop.canceled) {
    failed.error = kCanceledError;
    return failed;
  }
  if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    failed.error = "response body is larger than " +
                   std::to_string(request.max_body_bytes) + " bytes";
    return failed;
  }
  if (hop.sink_failed) {
    failed.error = hop.sink_error.empty() ? "the response body was not kept"
                                          : hop.sink_error;
    return failed;
  }
  if (code != CURLE_OK) {
    failed.error = error_text[0] ? error_text : curl_easy_strerror(code);
    return failed;
  }
  // Any complete answer counts as ok, a 404 included.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.response.status);
  char* next = nullptr;
  // curl gives the target as an absolute address, even for a relative Location. The string belongs
  // to the handle, so it is copied before the handle is freed.
  if (IsRedirect(hop.response.status) &&
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
    *location = next;
  hop.response.url = url;
  hop.response.ok = true;
  return std::move(hop.response);
}

// An address that does not parse gives an empty string, which equals no parsed origin.
std::string OriginOf(const std::string& url) {
  auto parts = ParseHttpUrl(url, nullptr);
  return parts ? parts->scheme + "://" + parts->host + ":" + parts->port
               : std::string();
}

}  // namespace

bool IsHttpToken(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// A line break would start another field, and a NUL would cut the line short when it is passed on
// as a C string. An empty value is accepted.
bool IsHttpHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0';
  });
}

// Works on copies of the method, address, fields and body, since redirects change them. The
// callbacks and limits are read from `request` on each hop, so the timeouts and the body limit
// start anew every time.
HttpResponse PerformHttpRequest(const HttpRequest& request) {
  InitCurlOnce();
  std::string method = request.method;
  std::string url = request.url;
  HttpHeaders headers = request.headers;
  std::optional<std::string> body = request.body;
  for (uint32_t redirects = 0;; ++redirects) {
    // What is checked and what is sent are the same normalised address.
    if (auto parts = ParseHttpUrl(url, nullptr))
      url = std::move(parts->url);
    std::string refusal;
    if (request.allow_url && !request.allow_url(url, &refusal)) {
      HttpResponse refused;
      refused.error = redirects ? "redirect refused: " + refusal : refusal;
      return refused;
    }
    const bool follow = request.max_redirects > 0;
    std::string next;
    HttpResponse response =
        PerformOnce(request, method, url, headers, body, follow, &next);
    // A redirect is itself the answer when following is off or it names no target.
    if (!response.ok || !follow || next.empty())
      return response;
    // With a maximum of 1, the first redirect passes (0 + 1) and the second fails (1 + 1), before
    // its target is put to `allow_url`.
    if (redirects + 1 > request.max_redirects) {
      HttpResponse failed;
      failed.error = "too many redirects";
      return failed;
    }
    // As browsers do: 303 turns into GET, and so do 301 and 302 after POST;
    // 307 and 308 repeat the request as it was.
    if ((response.status == 303 && method != "HEAD") ||
        ((response.status == 301 || response.status == 302) &&
         method == "POST")) {
      method = "GET";
      body.reset();
      // These fields describe the body that was just dropped.
      std::erase_if(headers, [](const auto& h) {
        return EqualsIgnoringCase(h.first, "content-type") ||
               EqualsIgnoringCase(h.first, "content-length");
      });
    }
    // Has to come after the rewrite above: a POST answered by 303 is by now a GET without a body
    // and may go on, while one answered by 307 still has its body and is refused.
    if (OriginOf(next) != OriginOf(url)) {
      // What the caller sent was meant for the origin it addressed: the
      // body (a file, a form) and any other method's effect are not taken
      // elsewhere at all, and no field the caller set travels to another
      // origin (tokens and keys hide in fields of any name). They stay gone
      // for the rest of the chain, a hop back included, since another
      // origin chose that hop.
      if (body || (method != "GET" && method != "HEAD")) {
        HttpResponse refused;
        refused.error =
            "redirect refused: the request's body and method are not sent to "
            "another origin";
        return refused;
      }
      headers.clear();
    }
    url = next;
  }
}

// The flag is raised before the lock is taken, so a later Start adds nothing. The joins happen
// without the lock, because a job that calls Start would otherwise wait for it forever.
HttpThreads::~HttpThreads() {
  stopping_->store(true);
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.thread.joinable())
      worker.thread.join();
  }
}

// The caller holds `mutex_`. Setting `done` is a thread's last step, so the join here hardly
// waits. It cannot be left out: destroying a joinable std::thread terminates the process.
void HttpThreads::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Finished workers are reaped first so that they do not count towards the limit: with a maximum of
// 2, a third job is turned away until one of the two is done.
bool HttpThreads::Start(base::OnceClosure job) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReapLocked();
  if (stopping_->load() || workers_.size() >= max_running_)
    return false;
  // Shared by the thread and its Worker entry, so the flag exists for the job even before the
  // entry is in the list.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([job = std::move(job), done]() mutable {
                              job();
                              // What the job holds goes before it counts as
                              // done, on this thread.
                              job.Reset();
                              done->store(true);
                            }),
                            done});
  return true;
}

}  // namespace webshell::plugins
