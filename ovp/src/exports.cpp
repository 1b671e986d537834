// The entry points of the logon module, exported with C linkage.
#include "class_factory.hpp"

#include <orvane/ovp/registration.hpp>

using orvane::platform::CLSID;
using orvane::platform::HRESULT;
using orvane::platform::IID;

ORVANE_MODULE_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  return orvane::ovp::GetClassObject(clsid, iid, out);
}

ORVANE_MODULE_EXPORT HRESULT DllCanUnloadNow() { return orvane::ovp::CanUnloadNow(); }

// Registers the module at its installed place in the configuration folder, wherever this copy
// of it lives.
ORVANE_MODULE_EXPORT HRESULT DllRegisterServer() { return orvane::ovp::RegisterProviderClass(); }

ORVANE_MODULE_EXPORT HRESULT DllUnregisterServer() {
  orvane::ovp::UnregisterProviderClass();
  return orvane::platform::S_OK;
}

// Nothing in the system calls it; it does nothing.
ORVANE_MODULE_EXPORT void DoTest() {}
