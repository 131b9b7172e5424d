// One resource package's description and its JSON text: the remote
// configuration's value of the resource id and the caches' stored form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IPalloxModel {
 public:
  virtual std::string localPath() const = 0;
  virtual std::string sourceLocalPath() const = 0;
  virtual ~IPalloxModel() = default;
};

class PalloxModel : public IPalloxModel {
 public:
  std::string localPath() const override { return relativeLocalPath; }
  std::string sourceLocalPath() const override {
    return sourceRelativeLocalPath;
  }

  std::string id;
  int32_t version = 0;
  int32_t size = 0;
  std::string md5;
  std::map<std::string, std::string> innerMd5;
  std::string downloadUrl;
  std::string fileExtra;
  int32_t noNeedUnZip = 0;
  std::string sourceRelativeLocalPath;
  std::string relativeLocalPath;
  int32_t timestamp = 0;
};

class PalloxConfigItem : public PalloxModel {
 public:
  PalloxConfigItem() = default;
  // Never throws: text that is not a JSON object leaves the defaults (a
  // parse failure is written to standard error, a root that is no object
  // to the hub's log).
  explicit PalloxConfigItem(const std::string& json_text);

  std::string description() const;
  std::string briefDescription() const;
  bool hasSubFiles() const { return !sub_files.empty(); }
  // An id that is a safe file name, an MD5 and a download URL.
  bool isValid() const;
  // The stored form: members in byte order, "timestamp" as text, the two
  // diff placeholders, and never "secretKey".
  std::string toJsonString() const;

  std::string task_id;
  int32_t res_ver = 0;
  std::string compOrigFileDownUrl;
  std::string compressSize;
  int32_t autoDownload = 0;
  int32_t close = 0;
  int32_t forbidMobileNetAutoDownload = 0;
  std::string app_min_ver;
  std::string app_max_ver;
  int32_t isEncrypted = 0;
  // Kept in memory only; never logged or stored.
  std::string secretKey;
  std::string secretMd5;
  std::vector<std::string> sub_files;
  int32_t forceUpdate = 0;
  int32_t downloadOrder = 0;
  std::string cdnId;
  std::string isUnzippedBuiltInSource;
  std::string isPresetResource;
};
