// Small stateless helpers of the update component: the program's own paths,
// the relaunch of the installed version, the comparison of dotted versions
// and the log text of a variant with personal values withheld.
#pragma once

#include <string>

#include "base/variant/variant.h"

namespace UPDATE_CORE {

// The running program's file: the one the update configuration names
// (program_path), else /proc/self/exe. False, `out` unchanged, when it
// cannot be read. Main looper.
bool GetAppFullPath(std::string& out);
// Its folder, without a trailing separator.
bool GetAppPath(std::string& out);
// The version folder of an updatable installation
// (<root>/versions/<version>/bin/...: <version>); elsewhere the name of the
// folder that holds this library's own file.
bool GetVersionSubPath(std::string& out);
// Starts <root>/current/bin/tavelin of the updatable installation with the
// running arguments and "--restart_wait_pid=<pid>", then ends this process:
// true only once that program has started (the return is reached only when
// the runtime's terminate slot returns). False, with its log line and
// `error` (when given) telling why, when the installation is not updatable
// or the start fails; the process then goes on. Only the installation's own
// program is ever started, and it is tried once.
bool RelaunchApp(std::string* error = nullptr);
// 0 equal, 1 first newer, -1 first older, 2 not comparable (other part
// counts, a part that is not a number).
int CompareVersion(const std::string& first, const std::string& second);
std::string VariantToString(const base::variant::Variant* value);

// Ends the process with `exit_code` through the runtime's terminate_process
// slot; when it is empty, flushes the log and terminates.
void TerminateUpdateProcess(int exit_code);

}  // namespace UPDATE_CORE
