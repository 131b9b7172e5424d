// The undefined-behaviour sanitizer's settings of the shell's window tests
// (tests/fixtures/sanitizer/ubsan_webkit.supp says why).
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" TAVELIN_SOURCE_DIR
         "/tests/fixtures/sanitizer/ubsan_webkit.supp";
}
