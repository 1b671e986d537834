#pragma once
// The class object of the provider class and the module's one provider.
#include <orvane/platform/com.hpp>

#include <atomic>

namespace orvane::ovp {

class MyCP;

// The class object: static, never freed. Every creation of the provider class yields the one
// provider of the module with its auto-logon request cleared.
class MyCF final : public platform::IClassFactory {
 public:
  explicit MyCF(MyCP& provider) noexcept : provider_(provider) {}

  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  platform::HRESULT CreateInstance(platform::IUnknown* outer, const platform::IID& iid, void** out) override;
  platform::HRESULT LockServer(platform::BOOL lock) override;

  // The reference count (starts at 1; may fall below when callers release too often).
  [[nodiscard]] long RefCount() const noexcept { return refs_.load(); }
  [[nodiscard]] long Locks() const noexcept { return locks_.load(); }

 private:
  MyCP& provider_;
  std::atomic<long> refs_{1};
  std::atomic<long> locks_{0};
};

// The module's provider and class object, constructed when the module is loaded.
MyCP& ProviderSingleton();
MyCF& ClassObject();

// DllGetClassObject: the class object for the provider class and IUnknown or IClassFactory.
platform::HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out);

// DllCanUnloadNow: S_OK only when nothing of the module is in use: no tile held by anyone but
// the provider, no reference on the provider or the class object beyond their own, no server
// lock and no recognition thread left.
platform::HRESULT CanUnloadNow();

}  // namespace orvane::ovp
