// Timing signposts: the begin and end of a named start-up section, told to
// the signpost model and reported as launch steps ("<category>_<name>_begin"
// with 0, "..._end" with the milliseconds since its begin). Any thread; also
// the page commands of the same names (arguments category, name, code). At
// most 256 begins wait for their end; beyond that the oldest is dropped (its
// end then spans the whole clock) and the first drop is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavelin::cppext {

// The category of the shell's own start-up sections.
inline constexpr char kSignpostCategory[] = "drummel_core";

void signpost_begin_event(const std::string& category,
                          const std::string& name,
                          uint64_t code);
void signpost_end_event(const std::string& category,
                        const std::string& name,
                        uint64_t code);

namespace testing {
void clear_signposts();
// How many begins are waiting for their end.
size_t open_signpost_count();
}  // namespace testing

}  // namespace tavelin::cppext
