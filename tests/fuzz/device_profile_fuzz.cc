// The analytics device identity's profile file and the disk serial pages it
// reads from sysfs.
//
// Contract: every value read is at most 32 characters, with no white space
// at either end; a record written back from what was read reads as the same
// record; a serial page's serial is no longer than the page's own text and
// has no white space at either end.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/analytics/event_reporter/analytics_device_id.h"

using ZDMacID::internal::ParseProfileRecord;
using ZDMacID::internal::ProfileRecord;
using ZDMacID::internal::SerialOfVpdPage;
using ZDMacID::internal::WriteProfileRecord;

namespace device_profile_fuzz {

bool Trimmed(const std::string& value) {
  auto space = [](unsigned char c) { return std::isspace(c) || c == 0; };
  return value.empty() || (!space(value.front()) && !space(value.back()));
}

bool Same(const ProfileRecord& a, const ProfileRecord& b) {
  return a.config1 == b.config1 && a.config2 == b.config2 &&
         a.config3 == b.config3 && a.config4 == b.config4 &&
         a.config5 == b.config5;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool as_page = input.Byte() & 1;
  const std::string_view text = input.Rest();
  if (as_page) {
    const std::string serial = SerialOfVpdPage(text);
    FUZZ_CHECK(serial.size() + 4 <= text.size() || serial.empty(),
               "a serial longer than its page");
    FUZZ_CHECK(Trimmed(serial), "a serial with white space at an end");
    return 0;
  }
  const ProfileRecord record = ParseProfileRecord(text);
  for (const std::string* value :
       {&record.config1, &record.config2, &record.config3, &record.config4}) {
    FUZZ_CHECK(value->size() <= 32, "a value longer than 32 characters");
    FUZZ_CHECK(Trimmed(*value), "a value with white space at an end");
    FUZZ_CHECK(value->find('\n') == std::string::npos, "a value across lines");
  }
  FUZZ_CHECK(Same(ParseProfileRecord(WriteProfileRecord(record)), record),
             "a record written back reads as another");
  return 0;
}

}  // namespace device_profile_fuzz
