// Turns every unrecoverable failure of the shell into a crash report: a
// shell_panic, an exception that reaches std::terminate, a task of the
// shell's runtime that throws, and the signals SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT. Each is written to the shell log with the failing
// thread's name, its place and a backtrace, handed to the library's panic
// report and to the crash agent (as a custom error), and then given to the
// handler that was there before; the process ends with status 101.
//
// Inside a signal handler only async-signal-safe calls are made: the report
// is formatted into a fixed buffer and written to standard error and to a
// file of the panic-report folder, then the process ends with _exit(101).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavelin::panic_hook {

inline constexpr int kPanicExitStatus = 101;

// Once per process (later calls do nothing); then writes "Panic hook has
// been set up".
void install_panic_hook();

// "Thread '<name>' panicked at <location>\nPayload: <payload>\nInfo: <info>".
std::string build_panic_description(std::string_view thread,
                                    std::string_view location,
                                    std::string_view payload,
                                    std::string_view info);

// The backtrace text of `frames` with their backtrace_symbols texts (an
// empty text for a frame without one): one line per frame with its symbol
// when any of the first three frames has a name; otherwise "Frame #<i>:
// 0x<address>" per frame, each followed by "    File: <file>" when the
// frame's file is known.
std::string format_backtrace(const std::vector<void*>& frames,
                             const std::vector<std::string>& symbols);

// Reports one failure the way the installed hook does (log lines, backtrace,
// library report, a custom error for the crash agent) without ending the
// process.
void report_failure(std::string_view payload, std::string_view location);

// The folder the library keeps panic reports in; empty when the user has no
// cache folder.
std::string panic_report_folder();

}  // namespace tavelin::panic_hook
