#include "quenmark/src/biz/src/chat/bizmodel/chat_generation_service.h"

namespace tv::Chat {

namespace {

ChatGenerationService* g_service_for_test = nullptr;

}  // namespace

ChatGenerationService* QueryChatGenerationService() {
  // Business service 34 is not registered in kevda yet; once it is, this
  // door hands it out.
  return g_service_for_test;
}

void SetChatGenerationServiceForTest(ChatGenerationService* service) {
  g_service_for_test = service;
}

}  // namespace tv::Chat
