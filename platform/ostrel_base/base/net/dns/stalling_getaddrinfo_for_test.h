// A getaddrinfo that stalls for chosen names, for the resolver tests. The
// test program's own getaddrinfo (stalling_getaddrinfo_test.cc) takes the
// place of the C library's for the whole process: names ending in
// ".stall.test" wait until released (or 20 seconds) and are then not found;
// every other name goes to the real getaddrinfo.
#pragma once

namespace base::net::test {

// From now on stalling names wait.
void HoldStalledLookups();
// Lets every waiting and later stalling name go on.
void ReleaseStalledLookups();
// Lookups of stalling names that reached getaddrinfo so far, and how many of
// them wait right now.
int StalledLookupsStarted();
int StalledLookupsWaiting();
// Waits up to 10 seconds until `count` stalling lookups wait at once.
bool WaitForStalledLookups(int count);

}  // namespace base::net::test
