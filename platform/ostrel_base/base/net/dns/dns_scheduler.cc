// CreateDnsScheduler: one resolver first, the other as its stand-in.
#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"

namespace base::net {

namespace {

// Keeps one Race per request. DoLookup starts resolver 0; resolver 1 follows either from OnAnswer,
// after an answer without addresses, or from the delayed hedge task. Both ways go through Start,
// whose flags let each resolver run at most once in a race.
class DnsScheduler final : public DnsResolver {
 public:
  DnsScheduler(std::shared_ptr<DnsResolver> first,
               std::shared_ptr<DnsResolver> second)
      : resolvers_{std::move(first), std::move(second)} {}

  void DoLookup(std::shared_ptr<threading::Looper> looper,
                std::shared_ptr<DnsRequest> request) override {
    if (!request)
      return;
    auto race = std::make_shared<Race>();
    race->request = request;
    race->looper = looper;
    Start(race, 0);
    // Give the second resolver its turn when the first is slow.
    uint64_t hedge_ms = request->timeout_ms() / 2;
    // A time-out of 3000 ms gives the second resolver its turn after 1500 ms. Time-outs of 0 and 1
    // ms halve to 0, so no task is posted and the second resolver starts only after a failure.
    if (hedge_ms > 0 && looper) {
      // Weak references, so that a waiting hedge keeps neither the scheduler nor a finished race
      // alive.
      std::weak_ptr<DnsScheduler> weak_self = WeakSelf();
      std::weak_ptr<Race> weak_race = race;
      auto id = looper->PostTask(
          FROM_HERE,
          [weak_self, weak_race] {
            auto self = weak_self.lock();
            auto race = weak_race.lock();
            if (self && race)
              self->Start(race, 1);
          },
          hedge_ms);
      // An answer handled before this point saw hedge_task as 0 and cancelled nothing. That does
      // no harm: the task then finds the race gone, done, or its second resolver already started.
      std::lock_guard<std::mutex> lock(race->mutex);
      race->hedge_task = id;
    }
  }

  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success) override {
    // A mark does not say which resolver gave the address, so both are told.
    for (auto& resolver : resolvers_) {
      if (resolver)
        resolver->MarkAddress(host, address, success);
    }
  }

  void Uninit() override {
    for (auto& resolver : resolvers_) {
      if (resolver)
        resolver->Uninit();
    }
  }

 private:
  // One lookup over both resolvers; its answers all arrive on one looper,
  // but the first resolver may answer before DoLookup has returned.
  struct Race {
    std::mutex mutex;
    std::shared_ptr<DnsRequest> request;
    std::shared_ptr<threading::Looper> looper;
    bool started[2] = {false, false};
    // Resolvers started whose answer OnAnswer has not counted yet.
    int pending = 0;
    // Set once, under the mutex; later answers and a late hedge return when they see it.
    bool done = false;
    threading::Looper::TaskId hedge_task = 0;
  };

  std::weak_ptr<DnsScheduler> WeakSelf() {
    return std::static_pointer_cast<DnsScheduler>(weak_from_this().lock());
  }

  void Start(const std::shared_ptr<Race>& race, int index) {
    {
      std::lock_guard<std::mutex> lock(race->mutex);
      if (race->done || race->started[index])
        return;
      race->started[index] = true;
      ++race->pending;
    }
    const std::shared_ptr<DnsResolver>& resolver = resolvers_[index];
    std::weak_ptr<DnsScheduler> weak_self = WeakSelf();
    auto sub =
        MakeSubRequest(*race->request, race->looper, race->request->use_cache(),
                       race->request->update_cache(),
                       [weak_self, race, index](DnsResult& answer) {
                         if (auto self = weak_self.lock())
                           self->OnAnswer(race, index, answer);
                       });
    // Runs without the mutex, since a null or refusing resolver leads straight into OnAnswer,
    // which locks it. Counting this as a failed answer lowers pending again and gives the other
    // resolver its turn.
    if (!resolver || !resolver->Lookup(std::move(sub))) {
      DnsResult failure;
      failure.error_code = kDnsErrorFailed;
      OnAnswer(race, index, failure);
    }
  }

  void OnAnswer(const std::shared_ptr<Race>& race,
                int index,
                DnsResult& answer) {
    bool deliver = false;
    bool start_other = false;
    threading::Looper::TaskId hedge_task = 0;
    {
      std::lock_guard<std::mutex> lock(race->mutex);
      if (race->done)
        return;
      --race->pending;
      // Success is judged by the addresses, not by error_code. If the first fails while the second
      // is at work, pending drops from 2 to 1 and nothing happens; a failure of the second then
      // makes it 0 and is delivered.
      if (!answer.addresses.empty()) {
        deliver = true;
      } else if (!race->started[1 - index]) {
        start_other = true;
      } else if (race->pending == 0) {
        deliver = true;
      }
      if (deliver) {
        race->done = true;
        hedge_task = race->hedge_task;
      }
    }
    if (deliver) {
      KLOG(7) << "dns scheduler answer from resolver " << index
              << ", host = " << race->request->host()
              << ", error = " << answer.error_code;
    }
    if (hedge_task && race->looper)
      race->looper->CancelTask(hedge_task);
    // Outside the lock, because Start takes the mutex again.
    if (deliver)
      NotifyResponse(race->looper, race->request, answer);
    else if (start_other)
      Start(race, 1 - index);
  }

  std::shared_ptr<DnsResolver> resolvers_[2];
};

}  // namespace

std::shared_ptr<DnsResolver> CreateDnsScheduler(
    std::shared_ptr<DnsResolver> first,
    std::shared_ptr<DnsResolver> second) {
  return std::make_shared<DnsScheduler>(std::move(first), std::move(second));
}

}  // namespace base::net
