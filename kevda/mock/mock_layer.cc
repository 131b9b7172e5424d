// The mock layer's registration: its core service and the runtime's slots.
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/mock/cgi_mocker_impl.h"
#include "kevda/mock/channel_mocker_impl.h"
#include "kevda/mock/mock_service_impl.h"
#include "kevda/mock/sse_mocker_impl.h"

namespace kevda::mock {

namespace {

void CreateMockService() {
  // Made by the first lookup; nothing while the layer is off.
  (void)QueryMockService();
}

}  // namespace

void RegisterMockLayer() {
  RegisterService<MockService, MockServiceImpl>();
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.create_mock_service = &CreateMockService;
  hooks.create_cgi_mocker = &MakeCgiMocker;
  hooks.create_sse_mocker = &MakeSSEMocker;
  hooks.create_channel_mocker = &CreateChannelMocker;
}

}  // namespace kevda::mock
