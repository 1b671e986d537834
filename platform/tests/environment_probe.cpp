// Prints whether this process runs privileged (AT_SECURE) and what EnvironmentSetting reads
// for the variable named by the argument: "<secure> <value or (unset)>".
#include <orvane/platform/environment.hpp>

#include <sys/auxv.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto value = orvane::platform::EnvironmentSetting(argv[1]);
  std::printf("%lu %s\n", getauxval(AT_SECURE), value ? value->c_str() : "(unset)");
  return 0;
}
