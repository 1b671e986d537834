/*
 * Tests loading in-process COM servers from registry registrations. Each test gets a fresh
 * temporary system root and registers the test server's path under the class's InprocServer32 key.
 * It then activates the class through CoCreateInstance or CoGetClassObject. The tests follow a
 * module from load through reuse to unload by CoFreeUnusedLibraries, check that it keeps its own
 * resources and exports only its entry points, and map failed activations to their HRESULTs. As
 * root, they also check the ownership and permission rules on modules and hives. TearDown unloads
 * whatever is left so no test sees another's module.
 */
#include <orvane/platform/inproc.hpp>

#include <orvane/platform/paths.hpp>
#include <orvane/platform/registry.hpp>
#include <orvane/platform/resources.hpp>
#include <orvane/test_support/temp_system_root.hpp>

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace orvane::platform {
namespace {

using testing::CLSID_NotServed;
using testing::CLSID_TestObject;
using testing::IID_ITestObject;
using testing::ITestObject;

// Writes the module path as the key's default value, which activation reads; a key without that
// value counts as unregistered (see clsid(6) below). ASSERT inside a void helper only returns from
// the helper, so callers keep running after a failure.
void Register(const CLSID& clsid, const std::string& path) {
  RegistryKey key;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\" + StringFromCLSID(clsid) + "\\InprocServer32", key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("", path), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("ThreadingModel", "Apartment"), ERROR_SUCCESS);
}

bool ServerIsMapped() {
  // RTLD_NOLOAD returns a handle only if the module is already mapped and never loads it. The
  // dlclose balances the reference that the successful dlopen added.
  void* handle = ::dlopen(ORVANE_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

class InprocTest : public ::testing::Test {
 protected:
  // sysroot_ is a member, so it is constructed before SetUp writes the registration.
  void SetUp() override { Register(CLSID_TestObject, ORVANE_TEST_SERVER); }
  // Test-body locals are destroyed before TearDown runs, so their objects are already released and
  // the module can be unloaded here.
  void TearDown() override { CoFreeUnusedLibraries(); }
  test_support::TempSystemRoot sysroot_;
};

TEST_F(InprocTest, CreatesAnObjectThroughTheRegistration) {
  std::string path;
  ASSERT_EQ(GetInprocServerPath(CLSID_TestObject, path), S_OK);
  EXPECT_EQ(path, ORVANE_TEST_SERVER);
  ComPtr<ITestObject> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             object.ReleaseAndGetVoidAddressOf()),
            S_OK);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Add(2, 3), 5);
  // The first activation loads one module. The second activation must not load it again, yet it
  // returns a separate object.
  EXPECT_EQ(LoadedInprocServerCount(), 1u);
  // A second activation reuses the loaded module.
  ComPtr<ITestObject> second;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_ITestObject,
                             second.ReleaseAndGetVoidAddressOf()),
            S_OK);
  EXPECT_EQ(LoadedInprocServerCount(), 1u);
  EXPECT_NE(object, second);
}

TEST_F(InprocTest, ModuleStaysLoadedWhileItsObjectsLive) {
  void* raw = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject, &raw), S_OK);
  auto object = ComPtr<ITestObject>::Adopt(static_cast<ITestObject*>(raw));
  // Read during the first load, to compare with the count after the module is unloaded and loaded
  // again.
  const int created = object->CreatedSinceLoad();
  // CoFreeUnusedLibraries returns how many modules it unloaded; a live object keeps that at zero.
  EXPECT_EQ(CoFreeUnusedLibraries(), 0u) << "an object is alive";
  EXPECT_TRUE(ServerIsMapped());
  EXPECT_EQ(object->Add(1, 1), 2);

  // A server lock keeps it too.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, IID_IClassFactory,
                             factory.ReleaseAndGetVoidAddressOf()),
            S_OK);
  // LockServer(1) holds the module even with no objects alive, until it is matched by
  // LockServer(0).
  ASSERT_EQ(factory->LockServer(1), S_OK);
  object.Reset();
  EXPECT_EQ(CoFreeUnusedLibraries(), 0u) << "the server is locked";
  ASSERT_EQ(factory->LockServer(0), S_OK);
  factory.Reset();
  // With no objects and no lock, exactly one module is unloaded, and dlopen with RTLD_NOLOAD no
  // longer finds it.
  EXPECT_EQ(CoFreeUnusedLibraries(), 1u);
  EXPECT_EQ(LoadedInprocServerCount(), 0u);
  EXPECT_FALSE(ServerIsMapped());

  // Loaded again, the module starts afresh.
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             object.ReleaseAndGetVoidAddressOf()),
            S_OK);
  EXPECT_GE(created, 1);
  // A count of 1 after reloading shows the module's state was rebuilt, so the earlier unload
  // really unmapped it.
  EXPECT_EQ(object->CreatedSinceLoad(), 1);
}

TEST_F(InprocTest, ModuleKeepsItsOwnResourcesAndExportsOnlyItsEntryPoints) {
  ComPtr<ITestObject> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             object.ReleaseAndGetVoidAddressOf()),
            S_OK);
  // The module reports its own resource, while the host's FindResource for DATA/WHO returns the
  // host's data, so the two images do not share resources.
  ASSERT_NE(object->ModuleResource(), nullptr);
  EXPECT_STREQ(object->ModuleResource(), "module");
  const auto host = FindResource("DATA", "WHO");
  ASSERT_TRUE(host);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(host->data()), host->size()), "host");

  // Only the COM entry points resolve from the module handle; a function not listed for export
  // must not, nor must the symbol checked after it.
  void* handle = ::dlopen(ORVANE_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(::dlsym(handle, "DllGetClassObject"), nullptr);
  EXPECT_NE(::dlsym(handle, "DllCanUnloadNow"), nullptr);
  EXPECT_EQ(::dlsym(handle, "NotListedForExport"), nullptr);
  EXPECT_EQ(::dlsym(handle, "_ZN6orvane8platform12FindResourceESt17basic_string_viewIcSt11char_traitsIcEES5_"),
            nullptr);
  ::dlclose(handle);
}

TEST_F(InprocTest, FailuresAreReportedAndLeaveNoObject) {
  const auto attempt = [](const CLSID& clsid, DWORD context = CLSCTX_INPROC_SERVER,
                          const IID& iid = IID_ITestObject, IUnknown* outer = nullptr) {
    // Preset to a non-null value so every failure can be checked to leave the output nulled.
    void* out = reinterpret_cast<void*>(0x1);
    const HRESULT hr = CoCreateInstance(clsid, outer, context, iid, &out);
    EXPECT_EQ(out, nullptr);
    return hr;
  };
  // Builds a distinct class id for each number, so each failure case has its own registration.
  const auto clsid = [](std::uint32_t n) { return GUID{n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; };
  const std::filesystem::path dir = sysroot_.path();
  // A file that exists but is not a loadable module, for the CO_E_ERRORINDLL case.
  std::ofstream(dir / "not-a-module.so") << "this is text, not an ELF file";

  Register(clsid(1), (dir / "missing.so").string());
  Register(clsid(2), "com_test_server.so");  // relative: never searched for
  Register(clsid(3), (dir / "not-a-module.so").string());
  // A directory path exists but is not a module.
  Register(clsid(4), dir.string());
  Register(clsid(5), ORVANE_TEST_NOENTRY);
  Register(CLSID_NotServed, ORVANE_TEST_SERVER);
  // The key exists but has no default value, so there is no path to load.
  RegistryKey no_default;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\" + StringFromCLSID(clsid(6)) + "\\InprocServer32",
                              no_default),
            ERROR_SUCCESS);

  // A missing registration or empty path gives REGDB_E_CLASSNOTREG. A path that is absent or
  // relative gives CO_E_DLLNOTFOUND. A path that is found but unusable as a server gives
  // CO_E_ERRORINDLL.
  EXPECT_EQ(attempt(clsid(99)), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(attempt(clsid(1)), CO_E_DLLNOTFOUND);
  EXPECT_EQ(attempt(clsid(2)), CO_E_DLLNOTFOUND);
  EXPECT_EQ(attempt(clsid(3)), CO_E_ERRORINDLL);
  EXPECT_EQ(attempt(clsid(4)), CO_E_ERRORINDLL);
  EXPECT_EQ(attempt(clsid(5)), CO_E_ERRORINDLL);
  EXPECT_EQ(attempt(clsid(6)), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(LoadedInprocServerCount(), 0u) << "failed loads keep nothing loaded";
  // The real server module loads, but its class object refuses this class id.
  EXPECT_EQ(attempt(CLSID_NotServed), CLASS_E_CLASSNOTAVAILABLE);
  // With context 0x4 the in-process registration is not used, so the class reads as unregistered.
  EXPECT_EQ(attempt(CLSID_TestObject, 0x4), REGDB_E_CLASSNOTREG);
  // The server works, but the created object does not hand out IClassFactory.
  EXPECT_EQ(attempt(CLSID_TestObject, CLSCTX_INPROC_SERVER, IID_IClassFactory), E_NOINTERFACE);
  ComPtr<ITestObject> outer;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             outer.ReleaseAndGetVoidAddressOf()),
            S_OK);
  // Passing an outer object asks for aggregation, which this server refuses.
  EXPECT_EQ(attempt(CLSID_TestObject, CLSCTX_INPROC_SERVER, IID_IUnknown, outer.Get()), CLASS_E_NOAGGREGATION);
  // A null output pointer is refused with E_POINTER by both activation calls.
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, IID_IClassFactory, nullptr), E_POINTER);
}


// Running as root, a module (or the hive naming it) that another user could have written is
// not loaded; a link in the module's place is not followed.
TEST_F(InprocTest, RootLoadsOnlyModulesAndHivesOfRootAlone) {
  // The ownership and mode checks only apply to root, so under any other user the expected
  // refusals would not occur.
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  namespace fs = std::filesystem;
  const fs::path modules = sysroot_.path() / "modules";
  fs::create_directories(modules);
  // The copy is a regular file whose owner and folder the test can change; the link points at the
  // original module.
  fs::copy_file(ORVANE_TEST_SERVER, modules / "server.so");
  fs::create_symlink(ORVANE_TEST_SERVER, modules / "link.so");
  Register(CLSID_TestObject, (modules / "server.so").string());
  const auto attempt = [] {
    void* out = nullptr;
    const HRESULT hr =
        CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, IID_IClassFactory, &out);
    // Releases the class object at once so it does not keep the module loaded between attempts.
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
    return hr;
  };

  // Giving the file to another uid must get the module refused, even though its content is
  // unchanged.
  ASSERT_EQ(::chown((modules / "server.so").c_str(), 4321, 0), 0);
  EXPECT_EQ(attempt(), E_ACCESSDENIED) << "module of another user";
  ASSERT_EQ(::chown((modules / "server.so").c_str(), 0, 0), 0);
  // A parent folder writable by everyone is refused too, even with a root-owned module.
  fs::permissions(modules, fs::perms(0777));
  EXPECT_EQ(attempt(), E_ACCESSDENIED) << "folder others can write";
  fs::permissions(modules, fs::perms(0755));
  Register(CLSID_TestObject, (modules / "link.so").string());
  // The symlink is not followed, so it fails as a bad module rather than as access denied.
  EXPECT_EQ(attempt(), CO_E_ERRORINDLL) << "a link in the module's place";
  // None of the refusals leaves a module loaded.
  EXPECT_EQ(LoadedInprocServerCount(), 0u);

  Register(CLSID_TestObject, (modules / "server.so").string());
  // While the hive's folder is writable by others, the registration is ignored and the class reads
  // as unregistered.
  fs::permissions(MachineEtcFolder(), fs::perms(0777));
  EXPECT_EQ(attempt(), REGDB_E_CLASSNOTREG) << "hive others can write";
  fs::permissions(MachineEtcFolder(), fs::perms(0700));
  EXPECT_EQ(attempt(), S_OK) << "root's own module in root's own folder";
  // Drops the successful load; its class object was already released inside attempt.
  CoFreeUnusedLibraries();
}

}  // namespace
}  // namespace orvane::platform
