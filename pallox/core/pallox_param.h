// The hub's initialisation record, its injected services and the identity
// of one hub.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kestrand/core/internal/data/storage_protocol.h"
#include "kestrand/core/internal/net/interfaces.h"
#include "pallox/core/pallox_error.h"
#include "pallox/core/pallox_protocols.h"

class PalloxMediatorCenter;

struct PalloxProtocols {
  std::shared_ptr<MORVKVStorageFactoryProtocol> kvStorageFactory;
  std::shared_ptr<MORVFileProtocol> file;
  std::shared_ptr<kestrand::INetwork> network;
  std::shared_ptr<MORVDownloadProtocol> download;
  std::shared_ptr<MORVThreadPoolProtocol> threadPool;
  std::shared_ptr<PalloxVersionControlProtocol> versionControl;
  std::shared_ptr<MORVLogProtocol> log;
  std::shared_ptr<PalloxDownloadStorageProtocol> downloadStorage;
  std::shared_ptr<PalloxAutoUnzipProtocol> autoUnzip;
  std::shared_ptr<kestrand::IRSA> rsa;
  std::shared_ptr<kestrand::IAES> aes;
};

struct PalloxParam {
  std::string appVersion;
  std::string lorvid;
  std::string deviceType;
  std::string systemVersion;
  PalloxProtocols protocols;
  bool isDebugPackage = false;
  std::string downloadDir;
  std::string storageDir;
  std::string extraText;
  bool useCallbackRunner = false;
  std::map<std::string, std::string> customProperties;
  int32_t remoteConfigOption = 3;
  int32_t configUpdateInterval = 14400;
  bool enableMultiProcess = false;
  bool cleanWhenMultiProcess = false;
  std::string configStoreSuffix;
  std::shared_ptr<PalloxMediatorCenter> mediatorCenter;
  int32_t hostEnvironment = 0;
  int32_t platform = 0;

  // Error 10002 naming the first missing required value; empty when all
  // are there.
  PalloxErrorPtr checkParam() const;
  // The same for the three required services alone.
  PalloxErrorPtr checkProtocols() const;
};

struct PalloxExtraParam {
  std::string text;
};

// The identity of one hub. Its text forms (util/pallox_keys.cc) name stored
// data, so every component derives them the same way.
struct PalloxAppInfo {
  std::string appId;
  // A secret of the host: never logged.
  std::string appKey;
  int32_t target = 1;
  std::string env;
  std::string configStoreSuffix;
  std::shared_ptr<PalloxExtraParam> extraParam;

  // "app" for target 1, "common" otherwise.
  std::string targetName() const;
  // For log lines: no suffix, no key.
  std::string description() const;
  // appId_target_env[_suffix]: the hub cache's and the stores' key.
  std::string hubKey() const;
  // appId/target/env[/suffix]: the hub's folder below the download root.
  std::string relativeFolder() const;
};
