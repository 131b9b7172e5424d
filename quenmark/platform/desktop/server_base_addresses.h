// The base addresses of the API server and the web site, as the shell reads
// them from the data strings "dkey_env" and "cgi-env" for the few requests it
// makes itself (the launch report, the download page). The library chooses
// its hosts at start-up from the network settings and the server
// environment; publishing that choice here lets one settings document decide
// where both the library and the shell send requests.
#pragma once

namespace tv {

class DesktopConfig;

// After the stack has started. A data string that already holds a secure
// address is the configuration's choice and stays; otherwise it gets the
// library's base address without its trailing "/" (the shell appends paths
// that begin with one). A host the library does not know leaves the data
// string alone, so the shell's built-in production address applies.
void PublishServerBaseAddresses(DesktopConfig& config);

}  // namespace tv
