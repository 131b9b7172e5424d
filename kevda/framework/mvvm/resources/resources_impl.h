// The one implementation of Resources (internal to kevda).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kevda/framework/mvvm/resources/resources.h"

namespace kevda {

class ResourcesImpl final : public Resources,
                            public std::enable_shared_from_this<ResourcesImpl> {
 public:
  // Always owned by a shared pointer.
  static std::shared_ptr<ResourcesImpl> Create(const Assets* assets);

  ~ResourcesImpl() override;
  ResourcesImpl(const ResourcesImpl&) = delete;
  ResourcesImpl& operator=(const ResourcesImpl&) = delete;

  State<std::string> GetString(StringResId id) const override;
  bool GetValue(StringResId id, ResourceValue* out) const override;
  void SetConfiguration(State<Configuration> source) override;
  const Configuration& configuration() const override;
  std::shared_ptr<Resources> Clone(bool follow) const override;

  // The text of `id` for the current configuration, or empty (logged).
  std::string GetCurrentString(StringResId id) const;

 private:
  explicit ResourcesImpl(const Assets* assets);

  void OnSourceConfiguration(const Configuration& configuration);

  const Assets* assets_;
  MutableState<Configuration> configuration_;
  std::optional<State<Configuration>> source_;
};

}  // namespace kevda
