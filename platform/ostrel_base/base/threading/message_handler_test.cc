#include "base/threading/message_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace {

using test::RunLooperUntilIdle;

struct Progress {
  int done;
  std::string file;
};

// Counts payloads freed through the message's own deleter.
std::atomic<int> g_freed{0};
struct CountingDelete {
  void operator()(Progress* p) const {
    ++g_freed;
    delete p;
  }
};

class MessageHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override { looper_->Quit(); }

  std::shared_ptr<MessageHandler> CreateOnLooper(
      MessageHandler::HandlerFunction f) {
    std::shared_ptr<MessageHandler> handler;
    looper_->PostTask(FROM_HERE, [&] {
      handler = MessageHandler::Create(std::move(f), FROM_HERE);
    });
    EXPECT_TRUE(RunLooperUntilIdle(looper_));
    return handler;
  }

  std::shared_ptr<Looper> looper_ = LooperThread::Create("handler-test");
};

TEST_F(MessageHandlerTest, MessagesFromOtherThreadsArriveInOrderOnTheLooper) {
  std::vector<std::pair<int, int>> received;  // (what, done)
  bool all_on_looper = true;
  auto handler = CreateOnLooper([&](const Message& message) {
    all_on_looper = all_on_looper && looper_->IsCurrent();
    auto* progress = message.payload<Progress>();
    received.emplace_back(message.what(), progress ? progress->done : -1);
    return true;
  });
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->looper(), looper_);

  g_freed = 0;
  std::thread sender([weak = std::weak_ptr<MessageHandler>(handler)] {
    for (int i = 0; i < 3; ++i) {
      if (auto h = weak.lock()) {
        h->SendMessage(Message(3, std::unique_ptr<Progress, CountingDelete>(
                                      new Progress{i, "a.bin"})));
      }
    }
    if (auto h = weak.lock())
      h->SendMessage(Message(2));
  });
  sender.join();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(received, (std::vector<std::pair<int, int>>{
                          {3, 0}, {3, 1}, {3, 2}, {2, -1}}));
  EXPECT_TRUE(all_on_looper);
  EXPECT_EQ(g_freed, 3);
}

// A message sent with a place of its own is still delivered like the others.
TEST_F(MessageHandlerTest, AMessageWithItsOwnPlaceArrivesToo) {
  std::vector<int> received;
  auto handler = CreateOnLooper([&](const Message& message) {
    received.push_back(message.what());
    return true;
  });
  ASSERT_NE(handler, nullptr);
  handler->SendMessage(Message(1), FROM_HERE.WithDescription("first"));
  handler->SendMessage(Message(2));
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
}

TEST_F(MessageHandlerTest, MessagesToAHandlerThatIsGoneAreDropped) {
  std::atomic<int> handled{0};
  auto handler = CreateOnLooper([&](const Message&) {
    ++handled;
    return true;
  });
  g_freed = 0;
  std::atomic<bool> release{false};
  looper_->PostTask(FROM_HERE, [&] {
    while (!release)
      std::this_thread::yield();
  });
  handler->SendMessage(Message(
      1, std::unique_ptr<Progress, CountingDelete>(new Progress{1, ""})));
  handler.reset();
  release = true;
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(g_freed, 1);  // the payload still went with its message
}

TEST(MessageHandlerCreateTest, NeedsALooper) {
  EXPECT_EQ(
      MessageHandler::Create([](const Message&) { return true; }, FROM_HERE),
      nullptr);
}

}  // namespace
}  // namespace base::threading
