// A tiny in-process server: one class, a live-object count and server locks that
// DllCanUnloadNow consults.
#include "test_server.hpp"

#include <orvane/platform/resources.hpp>

#include <atomic>
#include <string>

using namespace orvane::platform;
using namespace orvane::platform::testing;

namespace {

// Live objects and server locks both keep DllCanUnloadNow from allowing an unload. Objects made
// are only ever counted up, so the count starts again only when the module is loaded anew.
std::atomic<int> g_live{0};
std::atomic<int> g_locks{0};
std::atomic<int> g_created{0};

class TestObject final : public ITestObject {
 public:
  TestObject() {
    ++g_live;
    ++g_created;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_ITestObject) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ITestObject*>(this);
    return S_OK;
  }
  // The count starts at 1 for the creator. CreateInstance drops that reference after
  // QueryInterface, which leaves the caller's reference as the only one.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // The destructor is private, so only this path can delete the object.
    if (left == 0) delete this;
    return left;
  }
  int Add(int a, int b) override { return a + b; }
  const char* ModuleResource() override {
    const auto bytes = FindResource("DATA", "WHO");
    if (!bytes) return nullptr;
    // The copy in text_ keeps the returned pointer valid until the next call or until the object
    // goes away.
    text_.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return text_.c_str();
  }
  int CreatedSinceLoad() override { return g_created; }

 private:
  ~TestObject() { --g_live; }
  std::atomic<ULONG> refs_{1};
  std::string text_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The factory is a static object, so its counts are fixed and it is never deleted.
  ULONG AddRef() override { return 2; }  // static object
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* object = new TestObject();
    // If QueryInterface fails, the Release below drops the count to zero and deletes the object,
    // and *out stays null.
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    lock ? ++g_locks : --g_locks;
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

ORVANE_MODULE_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Any class id other than CLSID_TestObject gives CLASS_E_CLASSNOTAVAILABLE.
  if (clsid != CLSID_TestObject) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

ORVANE_MODULE_EXPORT HRESULT DllCanUnloadNow() {
  return g_live == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

// Marked for export but left out of the module's export list: must stay invisible.
ORVANE_MODULE_EXPORT int NotListedForExport() { return 42; }
