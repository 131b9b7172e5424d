// Resources embedded in a library at build time.
//
// The CMake function tavelin_embed_resources() (cmake/EmbedResources.cmake)
// turns files into a generated source whose static objects register the bytes
// here under a name while their library loads, and take them back when it is
// unloaded. GetAppResFileLength and ReadAppResFileContent (file_util.h) read
// them; FindAppRes hands out the bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util::file {

// Whether a resource is registered under `name`; if so, `bytes` is set to
// it. The bytes stay valid while the library that embeds them is loaded.
bool FindAppRes(std::string_view name, std::span<const uint8_t>& bytes);

// Keeps one embedded resource registered for its own lifetime. Only the
// generated sources create these. When two libraries register the same name,
// the first one keeps it.
class AppResRegistration {
 public:
  AppResRegistration(const char* name, const void* data, size_t size);
  ~AppResRegistration();
  AppResRegistration(const AppResRegistration&) = delete;
  AppResRegistration& operator=(const AppResRegistration&) = delete;

 private:
  std::string name_;
  const void* data_;
};

}  // namespace util::file
