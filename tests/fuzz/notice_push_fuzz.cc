// The contents of the notice pushes: notifications (type 3), messenger
// association (type 7), operation banners (type 8, and the banner list
// address they carry) and common notifications (types 10 to 12), read by
// their services as the server push service hands them over.
//
// Contract: a notification is delivered exactly when the text is JSON with
// an integer "msgType" and a string "notificationId", with those values; an
// association action exactly when "action" is a string; a banner push always
// reaches its listener when the text is JSON, and the address its "url"
// resolves to is the API base followed by a safe "api/" path; a common
// notification's content arrives byte for byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "kevda/services/common/common_notification_biz_service_impl.h"
#include "kevda/services/operation_push/operation_notification_request.h"
#include "kevda/services/operation_push/operation_push_biz_service_impl.h"
#include "kevda/services/push_notification/push_notification_biz_service_impl.h"
#include "kevda/services/velmo_associate/velmo_associate_push_biz_service_impl.h"
#include "kevda/util/domain/static_domains.h"

namespace {

struct Listener : kevda::PushNotificationBizListener,
                  kevda::VelmoAssociateBizListener,
                  kevda::OperationPushBizListener,
                  kevda::CommonNotificationBizListener {
  void ReceivePushNotificationMsg(
      const kevda::PushNotificationMsgInfo& info) override {
    ++notifications;
    notification = info;
  }
  void ReceiveVelmoAssociatePushMsg(
      const kevda::VelmoAssociatePushMsgInfo& info) override {
    ++actions;
    action = info.action;
  }
  void ReceiveOperationPushMsg(const kevda::OperationPushMsg& msg) override {
    ++banners;
    banner_url = msg.url;
  }
  void ReceiveOperationNotifications(const base::variant::Variant&) override {}
  void OnCommonNotification(int32_t, const std::string& text) override {
    ++commons;
    common = text;
  }

  int notifications = 0;
  kevda::PushNotificationMsgInfo notification;
  int actions = 0;
  std::string action;
  int banners = 0;
  std::string banner_url;
  int commons = 0;
  std::string common;
};

bool IsSafeApiTail(const std::string& tail) {
  if (tail.rfind("api/", 0) != 0 || tail.find("..") != std::string::npos ||
      tail.find("//") != std::string::npos)
    return false;
  for (unsigned char c : tail) {
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '@' || c == '?' ||
        c == '#' || c == '%')
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  base::json::JsonValue json;
  const bool parses = json.ParseFromJson(text, text.size(), 2, true) == 0;

  Listener listener;
  auto notifications =
      std::make_shared<kevda::PushNotificationBizServiceImpl>();
  notifications->AddPushNotificationBizListener(&listener);
  notifications->OnPushResult(3, text);
  const bool valid =
      json["msgType"].IsInteger() && json["notificationId"].IsString();
  FUZZ_CHECK(listener.notifications == (valid ? 1 : 0),
             "a notification delivered against its check");
  if (valid) {
    FUZZ_CHECK(listener.notification.msg_type == json["msgType"].AsInteger(),
               "msg_type differs");
    FUZZ_CHECK(listener.notification.notification_id ==
                   json["notificationId"].AsString(),
               "notification_id differs");
  }

  auto velmo = std::make_shared<kevda::VelmoAssociateBizServiceImpl>();
  velmo->AddConversationPushBizListener(&listener);
  velmo->OnPushResult(7, text);
  const bool has_action = parses && json["action"].IsString();
  FUZZ_CHECK(listener.actions == (has_action ? 1 : 0),
             "an action delivered against its check");
  if (has_action)
    FUZZ_CHECK(listener.action == json["action"].AsString(), "action differs");

  auto banners = std::make_shared<kevda::OperationPushBizServiceImpl>();
  banners->AddOperationPushBizListener(&listener);
  banners->OnPushResult(8, text);
  FUZZ_CHECK(listener.banners == (parses ? 1 : 0),
             "a banner push delivered against its check");
  // Whatever the push names, the list comes from the API base.
  const std::string base = kevda::MakeCgiCommonUrlPath("api/");
  const std::string prefix = base.substr(0, base.size() - 4);
  for (const std::string& url : {listener.banner_url, text}) {
    const std::string resolved = kevda::ResolveOperationNotificationUrl(url);
    FUZZ_CHECK(resolved.rfind(prefix, 0) == 0, "a list address off the base");
    FUZZ_CHECK(IsSafeApiTail(resolved.substr(prefix.size())),
               "an unsafe list path");
  }

  auto commons = std::make_shared<kevda::CommonNotificationBizServiceImpl>();
  commons->AddCommonNotificationBizListener(&listener);
  commons->OnPushResult(10 + (size % 3), text);
  FUZZ_CHECK(listener.commons == 1 && listener.common == text,
             "a common notification changed on its way");
  return 0;
}
