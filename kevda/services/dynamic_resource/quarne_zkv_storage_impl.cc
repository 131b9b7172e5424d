/*
 * Adapts the key-value storage protocol to the base library's store and hands out one such adapter
 * per store name. The factory encodes the name, puts it behind the root folder and tries to open
 * the store there, so its caller gets either an open storage or null. Methods that reach the store
 * test its pointer first, so a storage built directly on a bad path answers false, zero or empty.
 * The root is read at each creation: setRootPath has to come before createStorage, and storages
 * made earlier keep their place.
 */
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"

#include "base/log/log.h"
#include "base/log/log_writer.h"

namespace kevda::dynamic_resource {

// No looper check: its stores are guarded by its mutex and each store guards
// itself.
namespace {

// The base store's write option for these items.
constexpr int kWriteOption = 5;

// Only logs, so a void operation that ends here returns normally and leaves the stored items as
// they were.
void NotImplemented(const char* operation) {
  KLOG(6) << " QuarneZKVStorageImpl  " << operation << " not implement";
}

}  // namespace

QuarneZKVStorageImpl::QuarneZKVStorageImpl(const std::string& path)
    : store_(base::zkv::ZKV::Concurrent(
          path,
          base::zkv::ZKVVersionConfig::
              KeepOldVersionAndUseLatestVersionForNewFile())) {
  // The object is still built when there is no store; IsOpen() is how the factory learns of it.
  if (!store_) {
    KLOG(1) << "QuarneZKVStorageImpl: cannot open the store";
  }
}

QuarneZKVStorageImpl::~QuarneZKVStorageImpl() = default;

bool QuarneZKVStorageImpl::containsKey(const std::string& key) {
  return store_ && store_->Has(key);
}

std::vector<std::string> QuarneZKVStorageImpl::allKeys() {
  return store_ ? store_->AllKeys() : std::vector<std::string>();
}

bool QuarneZKVStorageImpl::setData(const std::vector<uint8_t>&,
                                   const std::string&) {
  NotImplemented("setData");
  return false;
}

std::vector<uint8_t> QuarneZKVStorageImpl::dataForKey(const std::string&) {
  NotImplemented("dataForKey");
  return {};
}

void QuarneZKVStorageImpl::removeValueForKey(const std::string& key) {
  if (store_)
    store_->Remove(key);
}

void QuarneZKVStorageImpl::removeValuesForKeys(
    const std::vector<std::string>& keys) {
  // Each key is a separate Remove, not one change of the whole set. An empty list does nothing.
  for (const std::string& key : keys)
    removeValueForKey(key);
}

bool QuarneZKVStorageImpl::setString(const std::string& key,
                                     const std::string& value) {
  // False stands both for a store that is not open and for a write the store did not accept.
  return store_ && store_->SetString(key, value, kWriteOption);
}

std::string QuarneZKVStorageImpl::getString(const std::string& key) {
  // A missing key and a stored empty string both read as ""; containsKey() tells them apart.
  return store_ ? store_->GetString(key, "") : std::string();
}

bool QuarneZKVStorageImpl::setDouble(double value, const std::string& key) {
  return store_ && store_->SetDouble(key, value);
}

double QuarneZKVStorageImpl::doubleForKey(const std::string& key) {
  return store_ ? store_->GetDouble(key, 0) : 0;
}

bool QuarneZKVStorageImpl::setBool(bool value, const std::string& key) {
  return store_ && store_->SetBool(key, value);
}

bool QuarneZKVStorageImpl::boolForKey(const std::string& key) {
  return store_ && store_->GetBool(key, false);
}

bool QuarneZKVStorageImpl::setStringForKey(const std::string& value,
                                           const std::string& key) {
  // The arguments change places: (value, key) here, (key, value) in setString(). Both are strings,
  // so the compiler does not notice a mix-up.
  return setString(key, value);
}

std::string QuarneZKVStorageImpl::stringForKey(const std::string& key) {
  return getString(key);
}

std::vector<std::pair<std::string, std::string>>
QuarneZKVStorageImpl::allStrings() {
  return store_ ? store_->AllStrings()
                : std::vector<std::pair<std::string, std::string>>();
}

void QuarneZKVStorageImpl::clearAll() {
  NotImplemented("clearAll");
}

void QuarneZKVStorageImpl::trim() {
  NotImplemented("trim");
}

void QuarneZKVStorageImpl::clearMemoryCache() {
  NotImplemented("clearMemoryCache");
}

void QuarneZKVStorageImpl::lock() {
  NotImplemented("lock");
}

void QuarneZKVStorageImpl::unlock() {
  NotImplemented("unlock");
}

void QuarneZKVStorageImpl::sync() {
  NotImplemented("sync");
}

void QuarneZKVStorageImpl::setUpdateCallback(
    std::function<void(const std::string&)>) {
  NotImplemented("setUpdateCallback");
}

std::shared_ptr<QuarneZKVStorageFactoryImpl>
QuarneZKVStorageFactoryImpl::GetInstance() {
  static const std::shared_ptr<QuarneZKVStorageFactoryImpl> instance =
      std::make_shared<QuarneZKVStorageFactoryImpl>();
  return instance;
}

std::string QuarneZKVStorageFactoryImpl::EncodeStorageName(
    const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  // Takes an unsigned char so that c >> 4 stays within 0 to 15 for bytes above 0x7F too. For '/',
  // 0x2F, the halves are 2 and 15, which gives "%2F".
  auto encode = [](unsigned char c) {
    return std::string{'%', kHex[c >> 4], kHex[c & 0xf]};
  };
  // Both names consist of plain characters, so the loop below would let them through, and as paths
  // they mean the root itself and its parent.
  if (name == "." || name == "..") {
    std::string out;
    for (char c : name)
      out += encode(static_cast<unsigned char>(c));
    return out;
  }
  std::string out;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // '%' is not plain and becomes "%25", so two different names cannot encode to the same text.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                       c == '-';
    out += plain ? std::string(1, ch) : encode(c);
  }
  return out;
}

std::shared_ptr<MORVKVStorageProtocol>
QuarneZKVStorageFactoryImpl::createStorage(const std::string& name, bool) {
  auto storage = std::make_shared<QuarneZKVStorageImpl>(
      root_path() + EncodeStorageName(name));
  // A store that did not open would read as empty: its owner would take
  // the stored items for none. It gets the failure instead, and the file
  // (damaged, or not a store) is left as it is.
  if (!storage->IsOpen())
    return nullptr;
  return storage;
}

void QuarneZKVStorageFactoryImpl::setRootPath(const std::string& directory) {
  std::lock_guard lock(mutex_);
  root_ = directory;
  // The empty case is tested first because back() must not be called on an empty string.
  if (root_.empty() || (root_.back() != '/' && root_.back() != '\\'))
    root_ += "/";
}

std::string QuarneZKVStorageFactoryImpl::root_path() const {
  // The caller gets a copy made under the lock, so the store is opened without holding it.
  std::lock_guard lock(mutex_);
  return root_;
}

}  // namespace kevda::dynamic_resource
