// Registration of the conversation services of this folder.
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/conversation/conversation_biz_service_impl.h"
#include "kevda/services/conversation/conversation_data_biz_service_impl.h"
#include "kevda/services/conversation/conversation_service_impl.h"
#include "kevda/services/conversation/replace_biz_service_impl.h"

namespace kevda {

// Ties each of this folder's service interfaces to the class that implements it, through the
// runtime's service factory. Callers then ask for the interface and need not include the
// implementation; a further service here needs its own line.
void RegisterConversationServices() {
  RegisterService<ConversationService, ConversationServiceImpl>();
  RegisterService<ConversationDataBizService, ConversationDataBizServiceImpl>();
  RegisterService<ReplaceBizService, ReplaceBizServiceImpl>();
  RegisterService<ConversationBizService, ConversationBizServiceImpl>();
}

}  // namespace kevda
