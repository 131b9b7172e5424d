// Identity of the kevda build, for logs and the smoke program.
#pragma once

namespace kevda {

const char* LibraryName();

}  // namespace kevda
