// Addresses of the maker's services that the shell reaches or lets pages
// reach, fixed at build time like the updater's address (shell_config.h).
// Every value is a secure web origin, without a trailing slash unless it is
// a capability's URL pattern.
#pragma once

namespace tavelin::config {

// The API server and the web site of the production environment.
inline constexpr char kProductionApiOrigin[] =
    "https://api.tavelin.halvenor.com";
inline constexpr char kProductionWebOrigin[] = "https://tavelin.halvenor.com";

// What the pages' HTTP requests may reach: the language-model service's web
// origin, any sub-domain of its internal domain and of the two object-storage
// domains (the accelerated one and one regional one).
inline constexpr char kLlmServiceOrigin[] = "https://llm.halvenor.com";
inline constexpr char kLlmInternalDomain[] = "llm-inner.halvenor.com";
inline constexpr char kObjectStorageAcceleratedDomain[] =
    "accelerate.oss.halvenor.com";
inline constexpr char kObjectStorageRegionalDomain[] =
    "north-1.oss.halvenor.com";

// The remote pages that the third-page windows show: the AI portal, the
// user-support site and the product's own web origin.
inline constexpr char kAiPortalOrigin[] = "https://ai.halvenor.com";
inline constexpr char kUserSupportOrigin[] = "https://support.halvenor.com";

}  // namespace tavelin::config
