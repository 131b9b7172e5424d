// A server that answers a request before it has read the request's body,
// then reads no more of it (as a server that refuses a body past its bound
// does): the answer completes the request with its status and body however
// much of the body was still to go, and the connection is not used again.
#include <condition_variable>
#include <functional>

#include "base/net/http_client_fixture_for_test.h"

namespace base::net {
namespace http_client_test {
namespace {

constexpr char kRefusal[] = "request entity too large\nat most 65536 bytes";
// Far more than the sockets on both sides buffer: most of it is still in
// the client when the answer comes.
constexpr size_t kBodyBytes = 32u << 20;
constexpr size_t kReadBeforeAnswer = 64u << 10;

// What the server does after its early answer.
enum class After { kKeepsOpen, kCloses };

// On 127.0.0.1: a request with a body of more than kReadBeforeAnswer bytes
// is answered 400 once that much of it is read; any other request is
// answered 200 "ok" on a connection kept open. The early-answered
// connection is not read again: it stays open, unread, until the server
// goes, or is closed at once with its unread bytes (a reset).
class EarlyAnswerServer {
 public:
  // `before_answer` runs on the server's thread right before the early
  // answer.
  EarlyAnswerServer(After after,
                    bool chunked,
                    std::function<void()> before_answer)
      : after_(after),
        chunked_(chunked),
        before_answer_(std::move(before_answer)) {}
  ~EarlyAnswerServer() {
    listener_.Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : unread_)
      close(fd);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

 private:
  // One connection at a time, on the listener's thread; its requests until
  // the early answer, the client's close or the server's stop.
  void Serve(int client) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    std::string data;
    while (!listener_.stopping()) {
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t body = BodyLength(data.substr(0, end));
        if (body > kReadBeforeAnswer &&
            data.size() >= end + 4 + kReadBeforeAnswer) {
          AnswerEarly(client);
          return;
        }
        if (body <= kReadBeforeAnswer && data.size() >= end + 4 + body) {
          data.erase(0, end + 4 + body);
          static constexpr char kOk[] =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!write(client, kOk, sizeof(kOk) - 1);
          continue;
        }
      }
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      char buffer[16384];
      const ssize_t n = read(client, buffer, sizeof(buffer));
      if (n <= 0)
        break;
      data.append(buffer, static_cast<size_t>(n));
    }
    close(client);
  }

  void AnswerEarly(int client) {
    before_answer_();
    const std::string text = kRefusal;
    std::string answer =
        "HTTP/1.1 400 Bad Request\r\nConnection: keep-alive\r\n";
    if (chunked_) {
      char size[16];
      std::snprintf(size, sizeof(size), "%zx", text.size());
      answer += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                "\r\n" + text + "\r\n0\r\n\r\n";
    } else {
      answer +=
          "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    }
    (void)!write(client, answer.data(), answer.size());
    if (after_ == After::kCloses)
      close(client);
    std::lock_guard<std::mutex> lock(mutex_);
    if (after_ == After::kKeepsOpen)
      unread_.push_back(client);
    answered_ = true;
    changed_.notify_all();
  }

 public:
  // Waits until the early answer went out (and for kCloses, the close).
  bool WaitAnswered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [this] { return answered_; });
  }

 private:
  static size_t BodyLength(std::string head) {
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t field = head.find("\r\ncontent-length:");
    return field == std::string::npos ? 0 : std::stoul(head.substr(field + 17));
  }

  const After after_;
  const bool chunked_;
  const std::function<void()> before_answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  int connections_ = 0;
  std::vector<int> unread_;
  // Last, so that its thread ends before what Serve uses goes.
  test::LoopbackListener listener_{[this](int client) { Serve(client); }};
};

class HttpClientEarlyAnswerTest : public HttpClientTest {};

TEST_F(HttpClientEarlyAnswerTest, AnswerBeforeTheBodyIsSentEndsTheRequest) {
  struct Case {
    const char* name;
    After after;
    bool chunked;
  };
  const Case cases[] = {
      {"kept open, a length", After::kKeepsOpen, false},
      {"kept open, chunked", After::kKeepsOpen, true},
      {"closed at once, a length", After::kCloses, false},
      {"closed at once, chunked", After::kCloses, true},
  };
  const std::string body(kBodyBytes, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's looper, which serves its connections, is held from
    // right before the answer until the server is done: the answer and the
    // close then wait for it together, and the failed write is seen first.
    std::promise<void> held;
    EarlyAnswerServer* serving = nullptr;
    EarlyAnswerServer server(c.after, c.chunked, [&] {
      looper_->PostTask(FROM_HERE, [&] {
        held.set_value();
        EXPECT_TRUE(serving->WaitAnswered());
      });
      held.get_future().wait();
    });
    serving = &server;
    auto request = CreateHttpRequest(server.Url("/upload"), HttpMethod::kPost,
                                     /*keep_alive=*/true);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    request->SetBody(body);
    const Outcome refused = Fetch(std::move(request));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, kRefusal);

    // The next request to the same server goes on a new connection: the
    // old one still holds the unsent rest of the body.
    auto next = CreateHttpRequest(server.Url("/next"), HttpMethod::kGet, true);
    next->SetHttpsOnly(false);
    const Outcome answered = Fetch(std::move(next));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "ok");
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace
}  // namespace http_client_test
}  // namespace base::net
