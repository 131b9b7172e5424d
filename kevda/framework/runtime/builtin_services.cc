// The registration functions of the services built into this library. A
// subsystem that brings services adds its registration call here.
#include <mutex>

#include "kevda/cgi/cgi_service_impl.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "kevda/mock/cgi_mocker_impl.h"
#include "kevda/net/connection_builders.h"
#include "kevda/net/dns/http_dns_resolver.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/multiple_dns_resolver.h"
#include "kevda/services/biz/account_list/account_list_service.h"
#include "kevda/services/biz/agent/agent_service.h"
#include "kevda/services/biz/agent_skill/agent_skill_biz_service.h"
#include "kevda/services/biz/ai_pic_edit/ai_pic_edit_list_biz_service.h"
#include "kevda/services/biz/analytics/event_reporter/event_reporter.h"
#include "kevda/services/biz/cache/cache_biz_service.h"
#include "kevda/services/biz/chat_input_quick_bar/chat_input_quick_bar_biz_service.h"
#include "kevda/services/biz/common/common_biz_service.h"
#include "kevda/services/biz/common/common_notification_biz_service.h"
#include "kevda/services/biz/conversation/conversation_data_biz_service.h"
#include "kevda/services/biz/conversation/conversation_push_biz_service.h"
#include "kevda/services/biz/conversation/conversation_support_biz_service.h"
#include "kevda/services/biz/data_collection/data_collection_biz_service.h"
#include "kevda/services/biz/dynamic_resource/quarne_kestrand.h"
#include "kevda/services/biz/dynamic_resource/quarne_pallox.h"
#include "kevda/services/biz/fail_over/fail_over_service.h"
#include "kevda/services/biz/favorite/favorite_biz_service_impl.h"
#include "kevda/services/biz/history_conversation/history_conversation_biz_service_impl.h"
#include "kevda/services/biz/image_compress/image_compress_service.h"
#include "kevda/services/biz/kelvo/kelvo_upload_service.h"
#include "kevda/services/biz/lbs/lbs_biz_service.h"
#include "kevda/services/biz/login_authorize/login_authorize_biz_service_impl.h"
#include "kevda/services/biz/login_config/login_config_biz_service.h"
#include "kevda/services/biz/lorvid/lorvid_biz_service.h"
#include "kevda/services/biz/memory/memory_biz_service.h"
#include "kevda/services/biz/operation_push/operation_push_biz_service.h"
#include "kevda/services/biz/parental_verify/parental_verify_service.h"
#include "kevda/services/biz/performance/performance_biz_service.h"
#include "kevda/services/biz/photo_answer/photo_answer_conversation_service.h"
#include "kevda/services/biz/photo_correct/photo_correct_service.h"
#include "kevda/services/biz/project/project_biz_service.h"
#include "kevda/services/biz/project/project_knowledge_biz_service.h"
#include "kevda/services/biz/project/project_novice_guidance_biz_service.h"
#include "kevda/services/biz/project/project_velmo_partner_biz_service.h"
#include "kevda/services/biz/push_notification/push_notification_biz_service.h"
#include "kevda/services/biz/recommend/recommend_biz_service.h"
#include "kevda/services/biz/reddot/reddot_biz_service.h"
#include "kevda/services/biz/tips/tips_biz_service.h"
#include "kevda/services/biz/update/update_biz_service_impl.h"
#include "kevda/services/biz/upload/upload_biz_service_impl.h"
#include "kevda/services/biz/upload_log/upload_log_biz_service_impl.h"
#include "kevda/services/biz/velmo_associate/velmo_associate_push_biz_service.h"
#include "kevda/services/biz/web/web_biz_service.h"
#include "kevda/services/biz/window_state/window_state_biz_service.h"
#include "kevda/services/core/account/account_service.h"
#include "kevda/services/core/downloader/download_service.h"
#include "kevda/services/core/localization/localization_service.h"
#include "kevda/services/core/mcp/mcp_service.h"
#include "kevda/services/core/network/network_services.h"
#include "kevda/services/core/network_tool/network_tool_service.h"
#include "kevda/services/core/server_push/server_push_service.h"
#include "kevda/services/core/sse/sse_service.h"
#include "kevda/services/core/task/task_service.h"
#include "kevda/signal/signal_service.h"
#include "kevda/utils/domain/static_domains.h"

namespace kevda {

// Runs the list below once per process, on the thread of whichever caller comes first. Later calls
// return without doing anything, so it may be called from more than one place. A caller that
// arrives while the list is still running waits inside std::call_once, so whoever returns normally
// from here can count on each call having been made.
void RegisterBuiltinServices() {
  // Static so that all callers share one flag; an ordinary local would be new at each call and run
  // the list again. Nothing resets it, so a runtime stopped and started again in the same process
  // does not pass through the list a second time.
  static std::once_flag once;
  // If a call throws, the exception reaches the caller and the flag stays unset. The next caller
  // then starts from the top and repeats the calls that had already finished. No function in the
  // list may call RegisterBuiltinServices, since it would wait for a flag that its own thread is
  // holding.
  std::call_once(once, [] {
    // The calls run one after another in the order written, and no result is looked at. Moving a
    // line therefore changes what has been registered by the time a later function runs.
    RegisterAccountServices();
    RegisterNetworkToolServices();
    server_push::RegisterServerPushServices();
    RegisterTaskServices();
    RegisterWindowStateServices();
    RegisterConfigAndNetworkServices();
    RegisterLocalizationServices();
    RegisterAppCommonServices();
    RegisterLorvidServices();
    RegisterLbsServices();
    RegisterCGIServices();
    utils::domain::RegisterDomainInterceptors();
    net::RegisterHttpConnectionPolicies();
    sse::RegisterSSEServices();
    mcp::RegisterMcpServices();
    // Called without any condition, like the rest: the list has no build or run-time switch.
    mock::RegisterMockLayer();
    RegisterWebServices();
    net::RegisterIPSortManager();
    net::RegisterHttpDnsResolver();
    RegisterConversationServices();
    net::RegisterMultipleDnsResolver();
    RegisterFailOverServices();
    RegisterConversationSupportServices();
    RegisterConversationPushServices();
    RegisterPhotoCorrectServices();
    RegisterPhotoAnswerConversationServices();
    RegisterPerformanceServices();
    // The flag guards the list as a whole, not the single functions: a function entered twice
    // would run twice in the same pass. The similar names here are different functions, each
    // listed once.
    RegisterProjectServices();
    RegisterProjectNoviceGuidanceServices();
    RegisterProjectVelmoPartnerServices();
    RegisterProjectKnowledgeServices();
    RegisterFavoriteServices();
    RegisterCacheServices();
    RegisterImageCompressServices();
    RegisterKelvoUploadServices();
    RegisterUploadBizServices();
    RegisterUploadLogBizServices();
    RegisterAiPicEditServices();
    signal::RegisterSignalServices();
    // A new call belongs inside this closure; placed after it, the call would run each time
    // RegisterBuiltinServices is called.
    RegisterAgentSkillServices();
    RegisterChatInputQuickBarServices();
    RegisterAgentServices();
    RegisterAccountListServices();
    RegisterLoginAuthorizeServices();
    RegisterLoginConfigServices();
    RegisterParentalVerifyServices();
    RegisterDataCollectionServices();
    RegisterHistoryConversationServices();
    RegisterMemoryServices();
    RegisterRecommendServices();
    RegisterEventReporterHooks();
    RegisterCommonNotificationServices();
    RegisterPushNotificationServices();
    RegisterVelmoAssociatePushServices();
    RegisterOperationPushServices();
    RegisterReddotServices();
    RegisterTipsServices();
    RegisterUpdateBizServices();
    dynamic_resource::RegisterRemoteConfigAdapter();
    RegisterDownloadServices();
    // The flag counts as done only when this last call has returned, which is when waiting callers
    // go on.
    RegisterResourceHubAdapter();
  });
}

}  // namespace kevda
