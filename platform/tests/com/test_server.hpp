#pragma once
// The interface of the small in-process server the activation tests load.
#include <orvane/platform/com.hpp>

namespace orvane::platform::testing {

inline constexpr CLSID CLSID_TestObject = MakeGuid("{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}");
inline constexpr CLSID CLSID_NotServed = MakeGuid("{11111111-2222-3333-4444-555555555555}");
inline constexpr IID IID_ITestObject = MakeGuid("{9A8B7C6D-5E4F-4031-A2B3-C4D5E6F70819}");

// Slots: 0-2 IUnknown, 3 Add, 4 ModuleResource, 5 CreatedSinceLoad.
class ITestObject : public IUnknown {
 public:
  virtual int Add(int a, int b) = 0;
  // The module's own DATA/WHO resource as text, or null when it has none.
  virtual const char* ModuleResource() = 0;
  // Objects made since the module was last loaded (1 for the first object after a load).
  virtual int CreatedSinceLoad() = 0;

 protected:
  ~ITestObject() = default;
};

}  // namespace orvane::platform::testing
