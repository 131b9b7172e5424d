// The task service (core service 13): routes named tasks to the one listener
// registered for each name. The long connection's state manager registers
// under "disconnect".
//
// Everything runs on the main looper; the service takes no lock. Listeners
// are not owned: a registrant removes its name before its listener is
// destroyed.
#pragma once

#include "kevda/framework/interfaces/task.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class TaskService : public CoreService, public TaskRouter {};

// Puts the task service into the registry's factory table.
void RegisterTaskServices();

}  // namespace kevda
