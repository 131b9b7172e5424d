// Registration of the application-wide business services, which live in
// five service folders; it composes them, so it sits above them all.
#pragma once

namespace kevda {

// Registers the application-wide business services (signposts, analytics,
// common, key-value stores, log) and fills the runtime slots they serve.
void RegisterAppCommonServices();

}  // namespace kevda
