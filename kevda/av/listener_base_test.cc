#include "kevda/av/listener_base.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/event_dispatchers.h"

namespace kevda::av {
namespace {

using base::threading::test::RunOnMainLooper;

// Listeners "a", "b", "c" (and "d", not registered at first) of the channel
// dispatcher; "a" runs the case's action inside its first call.
struct Probes {
  struct Probe : IChannelEventListener {
    void OnChannelEvent(vomrex::vomrex_data&) override {
      log->push_back(name);
      if (action) {
        std::function<void()> run = std::move(action);
        action = nullptr;
        run();
      }
    }
    std::string name;
    std::vector<std::string>* log = nullptr;
    std::function<void()> action;
  };

  Probes() {
    for (const char* name : {"a", "b", "c", "d"}) {
      auto probe = std::make_unique<Probe>();
      probe->name = name;
      probe->log = &log;
      probes[name] = std::move(probe);
    }
  }
  ~Probes() {
    for (auto& [name, probe] : probes)
      dispatcher()->RemoveListener(probe.get());
  }

  static ChannelEventDispatcher* dispatcher() {
    return ChannelEventDispatcher::GetInstance();
  }
  Probe* operator[](const std::string& name) { return probes[name].get(); }
  void Add(const std::string& name) {
    dispatcher()->AddListener((*this)[name]);
  }
  void Remove(const std::string& name) {
    dispatcher()->RemoveListener((*this)[name]);
  }
  // Removes and frees it: a call that still reached it would be a
  // use-after-free.
  void Release(const std::string& name) {
    Remove(name);
    probes.erase(name);
  }

  // The listeners one event reached, joined by spaces.
  std::string Notify() {
    log.clear();
    vomrex::vomrex_data event(vomrex_variant_dict_alloc());
    dispatcher()->Notify(event);
    std::string joined;
    for (const std::string& name : log)
      joined += (joined.empty() ? "" : " ") + name;
    return joined;
  }

  std::map<std::string, std::unique_ptr<Probe>> probes;
  std::vector<std::string> log;
};

class ListenerBaseTest : public ::testing::Test {
 protected:
  base::threading::test::LooperEnvironment loopers_;
};

// What a listener does to the list from inside an event: the listeners of
// that event are the list as it was when the walk began, less those removed
// meanwhile; the next event sees the list as it is then.
TEST_F(ListenerBaseTest, ChangesDuringAWalkTakeEffectAsTheyShould) {
  const struct {
    const char* what;
    std::function<void(Probes&)> action;  // run inside a's first call
    const char* first;
    const char* second;
  } cases[] = {
      {"releases a later listener", [](Probes& p) { p.Release("b"); }, "a c",
       "a c"},
      {"releases both later listeners",
       [](Probes& p) {
         p.Release("c");
         p.Release("b");
       },
       "a", "a"},
      {"removes itself", [](Probes& p) { p.Remove("a"); }, "a b c", "b c"},
      {"adds a new listener", [](Probes& p) { p.Add("d"); }, "a b c",
       "a b c d"},
      {"removes a later one and adds it again",
       [](Probes& p) {
         p.Remove("b");
         p.Add("b");
       },
       "a c", "a c b"},
      {"adds itself again", [](Probes& p) { p.Add("a"); }, "a b c", "a b c"},
      {"removes one never added", [](Probes& p) { p.Remove("d"); }, "a b c",
       "a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RunOnMainLooper([&] {
      Probes p;
      for (const char* name : {"a", "b", "c"})
        p.Add(name);
      p["a"]->action = [&] { c.action(p); };
      EXPECT_EQ(p.Notify(), c.first);
      EXPECT_EQ(p.Notify(), c.second);
    }));
  }
}

// Registration keeps order and refuses duplicates; removal keeps the order
// of the others.
TEST_F(ListenerBaseTest, OrderIsRegistrationOrderWithoutDuplicates) {
  ASSERT_TRUE(RunOnMainLooper([] {
    // Process-wide singletons of other cases (the audio manager among
    // them) stay registered on the same dispatcher.
    const size_t others = Probes::dispatcher()->listener_count();
    Probes p;
    for (const char* name : {"c", "a", "c", "b", "a"})
      p.Add(name);
    EXPECT_EQ(Probes::dispatcher()->listener_count(), others + 3);
    EXPECT_EQ(p.Notify(), "c a b");
    p.Remove("a");
    EXPECT_EQ(p.Notify(), "c b");
    p.dispatcher()->AddListener(nullptr);
    EXPECT_EQ(p.Notify(), "c b");
  }));
}

// A listener that notifies again from inside its call: the inner event
// reaches everybody before the outer one goes on.
TEST_F(ListenerBaseTest, ANestedNotificationRunsWhole) {
  ASSERT_TRUE(RunOnMainLooper([] {
    Probes p;
    for (const char* name : {"a", "b"})
      p.Add(name);
    p["a"]->action = [&] {
      vomrex::vomrex_data inner(vomrex_variant_dict_alloc());
      Probes::dispatcher()->Notify(inner);
    };
    p.log.clear();
    vomrex::vomrex_data outer(vomrex_variant_dict_alloc());
    Probes::dispatcher()->Notify(outer);
    EXPECT_EQ(p.log, (std::vector<std::string>{"a", "a", "b", "b"}));
  }));
}

// The dispatchers are process-wide: every thread gets the same one.
TEST_F(ListenerBaseTest, EveryThreadGetsTheSameDispatcher) {
  std::vector<CustomEventDispatcher*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back(
        [&seen, i] { seen[i] = CustomEventDispatcher::GetInstance(); });
  for (std::thread& t : threads)
    t.join();
  for (CustomEventDispatcher* d : seen)
    EXPECT_EQ(d, CustomEventDispatcher::GetInstance());
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace kevda::av
