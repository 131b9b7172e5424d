/*
 * Passes two questions on to the location service and turns what its callback delivers into a map
 * for the caller. Each handler moves the reply into that callback and returns true without
 * waiting, so the answer travels through the reply and not through the return value. The callback
 * holds the model weakly, so a pending question does not keep it alive.
 */
#include "quenmark/models/lbs/lbs_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"

namespace tv {

void LbsBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void LbsBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool LbsBizModel::OnCall(int /*method*/,
                         const Variant* /*args*/,
                         Variant* /*result*/) {
  // Methods 1 and 2 end here too when called directly; result is left untouched.
  KLOG(1) << "direct call is not supported, async please";
  return false;
}

// A completion that outlives the model answers nothing itself: its reply,
// dropped with it, answers the failure.
bool LbsBizModel::OnQueryLocationAccess(Service* service,
                                        AsyncReply reply,
                                        Token /*token*/) {
  KLOG(6) << "Invoke Async Call Query Location Access";
  // The callback becomes a std::function, whose target must be copyable, so the reply is captured
  // in its shared form.
  service->QueryLocationAccess(
      [weak = weak_from_this(),
       reply = std::move(reply).Share()](int32_t status) {
        if (!weak.lock()) {
          KLOG(6) << "weak_self is nullptr";
          return;
        }
        KLOG(6) << "Query Location Access Callback access_status:" << status;
        Variant answer(base::variant::kVariantTypeMap);
        answer["access_status"] = Variant(status);
        reply.Answer(std::move(answer));
      });
  return true;
}

bool LbsBizModel::OnGetLocation(Service* service,
                                AsyncReply reply,
                                Token /*token*/) {
  KLOG(6) << "Invoke Async Call GetLocation";
  service->GetLocation(
      [weak = weak_from_this(), reply = std::move(reply).Share()](double lat,
                                                                  double lng) {
        if (!weak.lock())
          return;
        KLOG(6) << "GetLocation Callback lat:" << lat << "lng" << lng;
        Variant answer(base::variant::kVariantTypeMap);
        // A fix of 39.5 and 116.25 becomes {"lat":39.5,"lng":116.25}.
        answer["lat"] = Variant(lat, false);
        answer["lng"] = Variant(lng, false);
        reply.Answer(std::move(answer));
      });
  return true;
}

}  // namespace tv
