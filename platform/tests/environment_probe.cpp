// Prints whether this process runs privileged (AT_SECURE) and what EnvironmentSetting reads
// for the variable named by the argument: "<secure> <value or (unset)>".
#include <orvane/platform/environment.hpp>

#include <sys/auxv.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// The leak checker cannot run in a set-id process (it needs to trace the process); the tests run
// a set-id copy of this program.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto value = orvane::platform::EnvironmentSetting(argv[1]);
  std::printf("%lu %s\n", getauxval(AT_SECURE), value ? value->c_str() : "(unset)");
  return 0;
}
