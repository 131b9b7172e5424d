/*
 * Keeps localized texts in step with a configuration state. A source bound through
 * SetConfiguration reports to OnSourceConfiguration, which writes only changes that matter for
 * resources into configuration_. Texts from GetString are derived from configuration_, so that
 * write makes them look their string up again through GetCurrentString and GetValue. The source's
 * observer holds a bare pointer to the object, so it has to be removed on rebinding and on
 * destruction.
 */
#include "kevda/framework/mvvm/resources/resources.h"

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/resources/resources_impl.h"

namespace kevda {

const char* const Resources::kResourcesFbFile = "resources.fb";
const char* const Resources::kResourcesZipFSFile = "resources.wres";

std::shared_ptr<Resources> Resources::CreateResources(const Assets* assets) {
  if (!assets) {
    KLOG(1) << "assets is null";
  }
  return ResourcesImpl::Create(assets);
}

std::shared_ptr<Resources> Resources::Empty() {
  return ResourcesImpl::Create(nullptr);
}

std::string Resources::FormatOrEmpty(int32_t id,
                                     const std::string& format,
                                     const std::vector<FormatArg>& args) {
  std::string out;
  if (!FormatResourceText(format, args, &out)) {
    // The text itself is not logged: it may be long and is not ours.
    KLOG(1) << "format failed: " << id;
    return std::string();
  }
  return out;
}

// Shared ownership is required: GetString takes weak_from_this, which is empty for an object that
// no shared_ptr owns, and its texts would then be empty too.
std::shared_ptr<ResourcesImpl> ResourcesImpl::Create(const Assets* assets) {
  return std::shared_ptr<ResourcesImpl>(new ResourcesImpl(assets));
}

ResourcesImpl::ResourcesImpl(const Assets* assets)
    : assets_(assets),
      configuration_(MutableState<Configuration>::Create(Configuration())) {}

ResourcesImpl::~ResourcesImpl() {
  if (source_)
    source_->RemoveObserver(state_internal::KeyOf(this));
}

State<std::string> ResourcesImpl::GetString(StringResId id) const {
  // The text may outlive these resources; it then keeps its last value, as
  // nothing changes the configuration any more.
  std::weak_ptr<const ResourcesImpl> weak = weak_from_this();
  return MakeTransformedState(
      State<Configuration>(configuration_), [weak, id](const Configuration&) {
        auto self = weak.lock();
        return self ? self->GetCurrentString(id) : std::string();
      });
}

std::string ResourcesImpl::GetCurrentString(StringResId id) const {
  ResourceValue value;
  // An entry whose text is empty is treated like a missing one: it is logged and answered with the
  // empty string.
  if (GetValue(id, &value) && !value.text.empty())
    return value.text;
  KLOG(1) << "string not found: " << id.id;
  return std::string();
}

bool ResourcesImpl::GetValue(StringResId id, ResourceValue* out) const {
  if (!assets_ || !out)
    return false;
  return assets_->GetValue(static_cast<uint32_t>(id.id), configuration(), out);
}

void ResourcesImpl::SetConfiguration(State<Configuration> source) {
  const uint64_t key = state_internal::KeyOf(this);
  if (source_) {
    source_->RemoveObserver(key);
    source_.reset();
  }
  source_.emplace(std::move(source));
  source_->Observe(key, [this](const Configuration& configuration) {
    OnSourceConfiguration(configuration);
  });
}

void ResourcesImpl::OnSourceConfiguration(const Configuration& configuration) {
  if (!Configuration::ChangedForResources(this->configuration(), configuration))
    return;
  // An observer of a string may drop these resources: hold the state here.
  MutableState<Configuration> target = configuration_;
  // No member may be touched after this call, because an observer it runs can destroy the object.
  target.SetValue(configuration);
}

const Configuration& ResourcesImpl::configuration() const {
  return configuration_.value();
}

std::shared_ptr<Resources> ResourcesImpl::Clone(bool follow) const {
  // The clone starts from a default Configuration, not from the current one, and without a source
  // to follow it stays there until SetConfiguration is called on it.
  std::shared_ptr<Resources> clone = CreateResources(assets_);
  if (follow && source_)
    clone->SetConfiguration(*source_);
  return clone;
}

}  // namespace kevda
