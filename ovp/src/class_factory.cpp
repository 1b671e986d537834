#include "class_factory.hpp"

#include "module.hpp"
#include "provider.hpp"

#include <orvane/ovp/registration.hpp>
#include <orvane/platform/credential_provider.hpp>
#include <orvane/platform/sound.hpp>

namespace orvane::ovp {

using platform::E_FAIL;
using platform::E_NOINTERFACE;
using platform::E_POINTER;
using platform::HRESULT;
using platform::S_FALSE;
using platform::S_OK;
using platform::ULONG;

HRESULT MyCF::QueryInterface(const platform::IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == platform::IID_IUnknown || iid == platform::IID_IClassFactory) {
    AddRef();
    *out = static_cast<platform::IClassFactory*>(this);
    return S_OK;
  }
  if (iid == platform::IID_ICredentialProvider) {
    provider_.AddRef();
    provider_.SetAutoLogon(false, u"", "");
    *out = static_cast<platform::ICredentialProvider*>(&provider_);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG MyCF::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

// The class object is static: nothing is freed whatever the count.
ULONG MyCF::Release() { return static_cast<ULONG>(refs_.fetch_sub(1) - 1); }

// Aggregation is not examined: the request goes to QueryInterface.
HRESULT MyCF::CreateInstance(platform::IUnknown* /*outer*/, const platform::IID& iid, void** out) {
  return QueryInterface(iid, out);
}

// Locks keep the module loaded (DllCanUnloadNow consults them).
HRESULT MyCF::LockServer(platform::BOOL lock) {
  if (lock != 0) {
    locks_.fetch_add(1);
  } else if (locks_.fetch_sub(1) <= 0) {
    locks_.fetch_add(1);  // an unlock without a lock changes nothing
  }
  return S_OK;
}

MyCP& ProviderSingleton() {
  static MyCP provider;
  return provider;
}

MyCF& ClassObject() {
  static MyCF object(ProviderSingleton());
  return object;
}

namespace {
// Constructs both when the module is loaded rather than at the first request.
[[maybe_unused]] const bool kConstructedAtLoad = (ClassObject(), true);
}  // namespace

HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out) {
  if (!(clsid == kProviderClsid)) return E_FAIL;
  if (!(iid == platform::IID_IUnknown || iid == platform::IID_IClassFactory)) return E_NOINTERFACE;
  if (out == nullptr) return E_POINTER;
  MyCF& object = ClassObject();
  object.AddRef();
  *out = static_cast<platform::IClassFactory*>(&object);
  return S_OK;
}

HRESULT CanUnloadNow() {
  MyCP& provider = ProviderSingleton();
  const MyCF& object = ClassObject();
  const bool threadsLeft = !provider.CollectRecognitionThreads();
  const bool inUse = threadsLeft || ModuleUsage::Count() > provider.IdleOwnedTiles() || static_cast<long>(provider.RefCount()) > 1 ||
                     object.RefCount() > 1 || object.Locks() > 0;
  if (inUse) return S_FALSE;
  // The module's sound worker runs module code too: let the last sound (the success sound,
  // right before the host lets go) finish, so that unloading never meets it half-way through
  // loading the sound library.
  platform::WaitForSoundIdle();
  return S_OK;
}

}  // namespace orvane::ovp
