// A loadable module without DllGetClassObject.
#include <orvane/platform/com.hpp>

ORVANE_MODULE_EXPORT void DoTest() {}
