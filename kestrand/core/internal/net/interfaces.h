// The network and ciphers the client's user injects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kestrand {

struct ErrorInfo {
  int32_t code = 0;
  std::string message;
};

class INetworkCallback {
 public:
  virtual ~INetworkCallback() = default;
  virtual void OnSuccess(std::string body, std::string key) = 0;
  virtual void OnFail(ErrorInfo error) = 0;
};

// Network failure codes.
enum NetworkCode : int32_t {
  kNetworkRefused = 100,
  kNetworkFailed = 200,
  kNetworkNotConfigured = 501,
};

class INetwork {
 public:
  virtual ~INetwork() = default;
  // Sends `body` to the pull path of the host of `host_environment`; the
  // callback later hears exactly one OnSuccess (with `key`) or OnFail,
  // unless the call is cancelled.
  virtual void Request(int32_t host_environment,
                       int32_t method,
                       const std::map<std::string, std::string>& headers,
                       const std::map<std::string, std::string>& params,
                       const std::string& body,
                       const std::string& key,
                       std::weak_ptr<INetworkCallback> callback) = 0;
  virtual void ReportRequest(int32_t host_environment,
                             int32_t method,
                             const std::map<std::string, std::string>& headers,
                             const std::map<std::string, std::string>& params,
                             const std::string& body,
                             std::weak_ptr<INetworkCallback> callback) = 0;
  virtual std::string GetHost(int32_t host_environment) = 0;
  // Stops the call in flight; its callback is not called.
  virtual void CancelRequest() = 0;
};

class IAES {
 public:
  virtual ~IAES() = default;
  // AES-128 in counter mode; `out` holds at least `length` bytes. Answers
  // the output length, negative on failure.
  virtual int32_t Encrypt(const unsigned char* in,
                          int32_t length,
                          const unsigned char* key,
                          const unsigned char* counter,
                          unsigned char* out) = 0;
  virtual int32_t Decrypt(const unsigned char* in,
                          int32_t length,
                          const unsigned char* key,
                          const unsigned char* counter,
                          unsigned char* out) = 0;
};

class IRSA {
 public:
  virtual ~IRSA() = default;
  // A buffer from malloc (released with free) holding the encryption of
  // `data` under the PEM public key and one zero byte; null on failure.
  virtual unsigned char* Encrypt(const char* data,
                                 int32_t* out_length,
                                 const char* pem_key) = 0;
  virtual unsigned char* Decrypt(const char* base64_cipher,
                                 const char* pem_key) = 0;
};

}  // namespace kestrand
