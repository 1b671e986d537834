#include <orvane/platform/inproc.hpp>

#include <orvane/platform/folders.hpp>
#include <orvane/platform/registry.hpp>
#include <orvane/platform/unique_fd.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace orvane::platform {
namespace {

// One module opened with dlopen; closed when the last holder lets go.
class LoadedModule {
 public:
  explicit LoadedModule(void* handle) : handle_(handle) {
    get_class_object_ = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle_, "DllGetClassObject"));
    can_unload_now_ = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(handle_, "DllCanUnloadNow"));
  }
  ~LoadedModule() { ::dlclose(handle_); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  DllGetClassObjectFunction get_class_object() const { return get_class_object_; }
  DllCanUnloadNowFunction can_unload_now() const { return can_unload_now_; }

 private:
  void* handle_;
  DllGetClassObjectFunction get_class_object_ = nullptr;
  DllCanUnloadNowFunction can_unload_now_ = nullptr;
};

// The modules loaded by this process, by path. Never destroyed: objects of a module may still
// be alive (and used by other static destructors) when the process exits.
//
// One recursive lock covers a whole activation (load, class object, instance) and each
// unload decision, so a module cannot be closed between handing out an object and counting
// it. It is recursive because a server may activate other classes while it makes an object.
struct ModuleTable {
  std::recursive_mutex mutex;
  std::map<std::string, std::unique_ptr<LoadedModule>> modules;
};

ModuleTable& Modules() {
  alignas(ModuleTable) static unsigned char storage[sizeof(ModuleTable)];
  static ModuleTable* const table = new (storage) ModuleTable();
  return *table;
}

// Called with the table's lock held.
HRESULT LoadModule(ModuleTable& table, const std::string& path, LoadedModule*& module) {
  if (const auto it = table.modules.find(path); it != table.modules.end()) {
    module = it->second.get();
    return S_OK;
  }
  if (path.empty() || path.front() != '/') return CO_E_DLLNOTFOUND;
  // The file is checked and loaded through one descriptor, so what is checked is what loads:
  // a link in its place or a file swapped in after the check cannot be loaded instead.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? CO_E_DLLNOTFOUND : CO_E_ERRORINDLL;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return CO_E_ERRORINDLL;
  if (const std::string reason = UntrustedFileReason(fd.get(), path); !reason.empty()) {
    ReportUntrusted(reason);
    return E_ACCESSDENIED;
  }
  const std::string through_fd = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(through_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_ERRORINDLL;
  auto loaded = std::make_unique<LoadedModule>(handle);
  if (loaded->get_class_object() == nullptr) return CO_E_ERRORINDLL;  // closes it again
  module = loaded.get();
  table.modules.emplace(path, std::move(loaded));
  return S_OK;
}

}  // namespace

HRESULT GetInprocServerPath(const CLSID& clsid, std::string& path) {
  RegistryKey key;
  if (OpenRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\" + StringFromCLSID(clsid) + "\\InprocServer32", key) !=
      ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  std::string value;
  if (key.QueryString("", value) != ERROR_SUCCESS || value.empty()) return REGDB_E_CLASSNOTREG;
  path = std::move(value);
  return S_OK;
}

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (const HRESULT hr = GetInprocServerPath(clsid, path); FAILED(hr)) return hr;
  auto& table = Modules();
  std::lock_guard lock(table.mutex);
  LoadedModule* module = nullptr;
  if (const HRESULT hr = LoadModule(table, path, module); FAILED(hr)) return hr;
  void* object = nullptr;
  const HRESULT hr = module->get_class_object()(clsid, iid, &object);
  if (FAILED(hr)) return hr;
  if (object == nullptr) return E_UNEXPECTED;  // success without an object breaks the contract
  *out = object;
  return hr;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(Modules().mutex);
  void* factory_pointer = nullptr;
  if (const HRESULT hr = CoGetClassObject(clsid, context, IID_IClassFactory, &factory_pointer); FAILED(hr)) {
    return hr;
  }
  const auto factory = ComPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(factory_pointer));
  void* object = nullptr;
  const HRESULT hr = factory->CreateInstance(outer, iid, &object);
  if (FAILED(hr)) return hr;
  if (object == nullptr) return E_UNEXPECTED;
  *out = object;
  return hr;
}

std::size_t CoFreeUnusedLibraries() {
  auto& table = Modules();
  std::lock_guard lock(table.mutex);
  std::size_t freed = 0;
  for (auto it = table.modules.begin(); it != table.modules.end();) {
    const auto can_unload_now = it->second->can_unload_now();
    if (can_unload_now != nullptr && can_unload_now() == S_OK) {
      it = table.modules.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

std::size_t LoadedInprocServerCount() {
  auto& table = Modules();
  std::lock_guard lock(table.mutex);
  return table.modules.size();
}

}  // namespace orvane::platform
