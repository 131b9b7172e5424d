// Tests only: replacing one business service of the running kevda runtime
// with the test's own implementation (or with none) for the life of the
// object; the built-in registration comes back afterwards.
#pragma once

#include <cstdint>
#include <functional>

#include "kevda/framework/runtime/service_factory.h"

namespace tv::test {

class ScopedServiceForTest {
 public:
  // `restore` registers the built-in implementation again.
  ScopedServiceForTest(int32_t id, std::function<void()> restore)
      : id_(id), restore_(std::move(restore)) {}
  ~ScopedServiceForTest() {
    if (restore_)
      restore_();
  }
  ScopedServiceForTest(const ScopedServiceForTest&) = delete;
  ScopedServiceForTest& operator=(const ScopedServiceForTest&) = delete;

  template <typename Interface, typename Impl>
  void Use() {
    kevda::RegisterService<Interface, Impl>();
  }
  // The lookup answers null, as with no service registered.
  void Remove() {
    kevda::internal::AddServiceFactory(kevda::kBizServiceCategory, id_,
                                       kevda::ServiceFactory{});
  }

 private:
  int32_t id_;
  std::function<void()> restore_;
};

}  // namespace tv::test
