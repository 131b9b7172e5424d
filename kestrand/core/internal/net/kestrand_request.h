// Pull requests: a full pull, a batch pull by group ids, a pull of named
// keys. Each carries its signed body from creation to its one result and
// holds its listener weakly: a listener that went is not told.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrand/core/internal/data/data_manager.h"
#include "kestrand/core/internal/data/kestrand_setting.h"
#include "kestrand/core/internal/net/pull_request_body.h"

namespace kestrand {

using DataList = std::vector<std::shared_ptr<KestrandData>>;

class IRequestResultListener {
 public:
  virtual ~IRequestResultListener() = default;
  virtual void OnSuccess(int32_t interval, const DataList& data) = 0;
  virtual void OnFail(int32_t code) = 0;
};
class IRequestFullResultListener : public IRequestResultListener {};
class IRequestBatchResultListener : public IRequestResultListener {};
class IRequestSingleResultListener : public IRequestResultListener {};

class IKestrandRequest {
 public:
  virtual ~IKestrandRequest() = default;
  virtual void SetContext(const std::string& context) = 0;
  virtual void SetRequestCustomProperties(
      std::map<std::string, std::string> properties) = 0;
  virtual std::string GetRequestUserId() const = 0;
  virtual std::string GetRequestEnv() const = 0;
  virtual int32_t GetPullType() const = 0;
  virtual std::vector<std::string> GetKeys() const = 0;
  // Empty when the body cannot be encoded.
  virtual std::string GetRequestJsonString() const = 0;
  virtual int32_t GetServerType() const = 0;
  virtual void OnSuccess(int32_t interval, const DataList& data) = 0;
  virtual void OnFail(int32_t code) = 0;
};

class KestrandRequest : public IKestrandRequest {
 public:
  void SetContext(const std::string& context) override;
  void SetRequestCustomProperties(
      std::map<std::string, std::string> properties) override;
  std::string GetRequestUserId() const override;
  std::string GetRequestEnv() const override;
  int32_t GetPullType() const override;
  std::vector<std::string> GetKeys() const override;
  std::string GetRequestJsonString() const override;
  int32_t GetServerType() const override;
  void OnSuccess(int32_t interval, const DataList& data) override;
  void OnFail(int32_t code) override;

  void InitRequestData(const KestrandSetting& setting,
                       int32_t pull_type,
                       DataManager* data_manager,
                       const std::vector<int64_t>& group_ids);
  void SetListener(std::weak_ptr<IRequestResultListener> listener);
  void SetKeys(std::vector<std::string> keys);
  const PullRequestBody& body() const { return body_; }

 private:
  PullRequestBody body_;
  std::weak_ptr<IRequestResultListener> listener_;
};

class KestrandRequestForFull : public KestrandRequest {
 public:
  void SetFullTag(int32_t tag) { full_tag_ = tag; }
  int32_t full_tag() const { return full_tag_; }

 private:
  int32_t full_tag_ = 4;
};
class KestrandRequestForBatch : public KestrandRequest {};
class KestrandRequestForSingle : public KestrandRequest {};

// The sum of the stored items' hitSubTaskID numbers as decimal text; empty
// when the sum is not positive or beyond the 32-bit range. Values that are
// not numbers are skipped.
std::string CalculateTaskChecksum(const DataMap& data);

std::unique_ptr<KestrandRequestForFull> CreateFullRequest(
    const KestrandSetting& setting,
    int32_t tag,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestFullResultListener> listener,
    DataManager* data_manager);
std::unique_ptr<KestrandRequestForBatch> CreateBatchRequest(
    const KestrandSetting& setting,
    const std::vector<int64_t>& group_ids,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestBatchResultListener> listener,
    DataManager* data_manager);
std::unique_ptr<KestrandRequestForSingle> CreateRequestByKeys(
    const KestrandSetting& setting,
    const std::vector<std::string>& keys,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestSingleResultListener> listener,
    DataManager* data_manager);

}  // namespace kestrand
