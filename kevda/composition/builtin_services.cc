// The registration functions of the services built into this library. A
// subsystem that brings services adds its registration call here. This is
// the composition root: it alone sits above every service, so that no
// service and no lower folder needs to know the others.
#include <mutex>

#include "kevda/cgi/cgi_service_impl.h"
#include "kevda/composition/app_common_services.h"
#include "kevda/composition/network_services.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/mock/cgi_mocker_impl.h"
#include "kevda/net/connection_builders.h"
#include "kevda/net/dns/http_dns_resolver.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/multiple_dns_resolver.h"
#include "kevda/platform/desktop/av/linux/media_player_service_impl.h"
#include "kevda/services/account/account_list_service.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/account/login_authorize_biz_service_impl.h"
#include "kevda/services/account/login_config_biz_service.h"
#include "kevda/services/agent/agent_service.h"
#include "kevda/services/agent_skill/agent_skill_biz_service.h"
#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service.h"
#include "kevda/services/analytics/event_reporter/event_reporter.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/chat_input_quick_bar/chat_input_quick_bar_biz_service.h"
#include "kevda/services/common/common_notification_biz_service.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"
#include "kevda/services/conversation/conversation_push_biz_service.h"
#include "kevda/services/conversation/conversation_support_biz_service.h"
#include "kevda/services/data_collection/data_collection_biz_service.h"
#include "kevda/services/downloader/download_service.h"
#include "kevda/services/dynamic_resource/quarne_kestrand.h"
#include "kevda/services/dynamic_resource/quarne_pallox.h"
#include "kevda/services/fail_over/fail_over_service.h"
#include "kevda/services/favorite/favorite_biz_service_impl.h"
#include "kevda/services/history_conversation/history_conversation_biz_service_impl.h"
#include "kevda/services/image_compress/image_compress_service.h"
#include "kevda/services/kelvo/kelvo_upload_service.h"
#include "kevda/services/lbs/lbs_biz_service.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "kevda/services/mcp/mcp_service.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/memory/memory_biz_service.h"
#include "kevda/services/network_tool/network_tool_service.h"
#include "kevda/services/operation_push/operation_push_biz_service.h"
#include "kevda/services/parental_verify/parental_verify_service.h"
#include "kevda/services/performance/performance_biz_service.h"
#include "kevda/services/photo_answer/photo_answer_conversation_service.h"
#include "kevda/services/photo_correct/photo_correct_service.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_knowledge_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "kevda/services/project/project_velmo_partner_biz_service.h"
#include "kevda/services/push_notification/push_notification_biz_service.h"
#include "kevda/services/recommend/recommend_biz_service.h"
#include "kevda/services/reddot/reddot_biz_service.h"
#include "kevda/services/server_push/server_push_service.h"
#include "kevda/services/sse/sse_service.h"
#include "kevda/services/task/task_service.h"
#include "kevda/services/tips/tips_biz_service.h"
#include "kevda/services/update/update_biz_service_impl.h"
#include "kevda/services/upload/upload_biz_service_impl.h"
#include "kevda/services/upload_log/upload_log_biz_service_impl.h"
#include "kevda/services/velmo_associate/velmo_associate_push_biz_service.h"
#include "kevda/services/web/web_biz_service.h"
#include "kevda/services/window_state/window_state_biz_service.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {

void RegisterBuiltinServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAccountServices();
    RegisterNetworkToolServices();
    server_push::RegisterServerPushServices();
    RegisterTaskServices();
    RegisterWindowStateServices();
    RegisterConfigAndNetworkServices();
    RegisterLocalizationServices();
    RegisterMediaPlayerServices();
    RegisterAppCommonServices();
    RegisterLorvidServices();
    RegisterLbsServices();
    RegisterMediaServices();
    RegisterCGIServices();
    utils::domain::RegisterDomainInterceptors();
    net::RegisterHttpConnectionPolicies();
    sse::RegisterSSEServices();
    mcp::RegisterMcpServices();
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
    RegisterResourceHubAdapter();
  });
}

}  // namespace kevda
