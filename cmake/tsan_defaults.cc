// The ThreadSanitizer options built into every program and test of a ThreadSanitizer build
// (VELMORA_SANITIZE_THREAD). A report ends its process at once (exit code 66) and goes to
// a file in the build folder's tsan-reports/ instead of standard error: so a report in a
// child whose exit nobody checks, or in one started with a cleared environment (the
// daemon's worker), is still found there, by scripts/test after its run or by whoever looks.
// TSAN_OPTIONS, read after these, still overrides them.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:log_path=" VELMORA_TSAN_REPORTS "/report";
}
