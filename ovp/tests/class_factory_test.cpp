// The module's class object and the unloading rule, on the module's own singletons.
#include "class_factory.hpp"
#include "credential.hpp"
#include "module.hpp"
#include "provider.hpp"
#include "test_support.hpp"

#include <orvane/ovp/registration.hpp>

#include <gtest/gtest.h>

namespace orvane::ovp {
namespace {

using platform::ComPtr;

// A class id other than the provider's, used to check that GetClassObject refuses foreign classes.
constexpr platform::CLSID kOtherClsid = platform::MakeGuid("{ABE4F985-9242-4302-82F0-6CC8CF0B60EF}");

TEST(ClassObject, ServedOnlyForTheProviderClassAndItsOwnInterfaces) {
  // A non-null marker lets the test see that refused calls leave the output as it was rather than
  // writing null.
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(GetClassObject(kOtherClsid, platform::IID_IClassFactory, &out), platform::E_FAIL);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));  // untouched
  EXPECT_EQ(GetClassObject(kProviderClsid, platform::IID_ICredentialProvider, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));

  // Each accepted interface returns the same class object with one more reference, which the loop
  // releases so the next pass starts from the same count.
  for (const platform::IID& iid : {platform::IID_IUnknown, platform::IID_IClassFactory}) {
    const long before = ClassObject().RefCount();
    ASSERT_EQ(GetClassObject(kProviderClsid, iid, &out), platform::S_OK);
    EXPECT_EQ(out, static_cast<platform::IClassFactory*>(&ClassObject()));
    EXPECT_EQ(ClassObject().RefCount(), before + 1);
    static_cast<platform::IClassFactory*>(out)->Release();
  }
}

TEST(ClassObject, EveryCreationYieldsTheOneProviderWithItsRequestCleared) {
  MyCF& factory = ClassObject();
  MyCP& provider = ProviderSingleton();
  // A pending auto-logon request is set first so the test can see that creating the provider
  // clears it.
  provider.SetAutoLogon(true, kSharedTileLabel, "<u/>");
  const platform::ULONG refs = provider.RefCount();

  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(factory.CreateInstance(nullptr, platform::IID_ICredentialProvider, &first), platform::S_OK);
  ASSERT_EQ(factory.CreateInstance(nullptr, platform::IID_ICredentialProvider, &second), platform::S_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, static_cast<platform::ICredentialProvider*>(&provider));
  // Both creations return the one provider singleton and each adds a reference; the two Release
  // calls below bring the count back to refs.
  EXPECT_EQ(provider.RefCount(), refs + 2);

  platform::DWORD count = 0;
  platform::DWORD def = 0;
  platform::BOOL autoLogon = 1;
  ASSERT_EQ(provider.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  // autoLogon starts at 1, so a 0 here shows the request set above did not survive CreateInstance.
  EXPECT_EQ(autoLogon, 0);
  EXPECT_EQ(def, platform::CREDENTIAL_PROVIDER_NO_DEFAULT);
  provider.Release();
  provider.Release();

  // For IUnknown the class object itself comes back.
  void* unknown = nullptr;
  ASSERT_EQ(factory.CreateInstance(nullptr, platform::IID_IUnknown, &unknown), platform::S_OK);
  EXPECT_EQ(unknown, static_cast<platform::IClassFactory*>(&factory));
  // Drops the reference that CreateInstance added to the class object.
  factory.Release();
  EXPECT_EQ(factory.CreateInstance(nullptr, platform::IID_ICredentialProviderCredential, &unknown),
            platform::E_NOINTERFACE);
  EXPECT_EQ(factory.QueryInterface(platform::IID_IUnknown, nullptr), platform::E_POINTER);
}

// The class object is a static singleton: three Releases, one GetClassObject with its Release, a
// lock and an unlock, and three AddRefs must cancel out, and the object stays usable in between.
TEST(ClassObject, ReleasingTooOftenFreesNothing) {
  MyCF& factory = ClassObject();
  const long before = factory.RefCount();
  factory.Release();
  factory.Release();
  factory.Release();
  void* out = nullptr;
  EXPECT_EQ(GetClassObject(kProviderClsid, platform::IID_IClassFactory, &out), platform::S_OK);
  EXPECT_EQ(factory.LockServer(1), platform::S_OK);
  EXPECT_EQ(factory.LockServer(0), platform::S_OK);
  factory.Release();
  factory.AddRef();
  factory.AddRef();
  factory.AddRef();
  EXPECT_EQ(factory.RefCount(), before);
}

// CanUnloadNow answers S_OK only while no tile, handed-out provider reference or server lock is
// held; each block takes one, expects S_FALSE, then drops it.
TEST(Unloading, WaitsForTilesReferencesAndLocks) {
  ASSERT_EQ(CanUnloadNow(), platform::S_OK);

  auto tile = ComPtr<MyCPC>::Adopt(new MyCPC(&ProviderSingleton(), u"x", ""));
  EXPECT_EQ(CanUnloadNow(), platform::S_FALSE);
  // Assigning null releases the only reference, destroying the tile.
  tile = nullptr;
  EXPECT_EQ(CanUnloadNow(), platform::S_OK);

  void* provider = nullptr;
  ASSERT_EQ(ClassObject().CreateInstance(nullptr, platform::IID_ICredentialProvider, &provider), platform::S_OK);
  EXPECT_EQ(CanUnloadNow(), platform::S_FALSE);
  static_cast<platform::IUnknown*>(provider)->Release();
  EXPECT_EQ(CanUnloadNow(), platform::S_OK);

  ClassObject().LockServer(1);
  EXPECT_EQ(CanUnloadNow(), platform::S_FALSE);
  ClassObject().LockServer(0);
  ClassObject().LockServer(0);  // an unlock without a lock changes nothing
  EXPECT_EQ(CanUnloadNow(), platform::S_OK);
}

}  // namespace
}  // namespace orvane::ovp

namespace orvane::ovp {
namespace {

// Tiles in the provider's own list do not block unloading; only the reference GetCredentialAt
// hands out does.
TEST(Unloading, TilesThatOnlyTheProviderHoldsDoNotKeepTheModule) {
  testing::TempSystemRoot root;
  // Two users with mode 1 give one tile per account, so index 1 below is ben's tile.
  root.WriteConfig("<users><u u=\"ann\"/><u u=\"ben\"/></users><install mode=\"1\"/><config camera1=\"3\"/>");
  MyCP& provider = ProviderSingleton();
  ASSERT_EQ(provider.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  EXPECT_EQ(CanUnloadNow(), platform::S_OK);

  platform::ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(provider.GetCredentialAt(1, &tile), platform::S_OK);
  EXPECT_EQ(CanUnloadNow(), platform::S_FALSE);
  // The recognising tile, kept as the default, is the provider's own too.
  provider.SetAutoLogon(true, u"ben", "<u u=\"ben\"/>", static_cast<MyCPC*>(tile));
  // With the test's reference gone, the tile kept as the provider's default no longer blocks
  // unloading.
  tile->Release();
  EXPECT_EQ(CanUnloadNow(), platform::S_OK);
  provider.SetAutoLogon(false, u"", "");
  EXPECT_EQ(CanUnloadNow(), platform::S_OK);
}

}  // namespace
}  // namespace orvane::ovp
