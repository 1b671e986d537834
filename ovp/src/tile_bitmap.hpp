#pragma once
// The tile picture: the module's "LOGIN" bitmap resource.
#include <orvane/platform/credential_provider.hpp>

namespace orvane::ovp {

// A new copy of the tile picture (32 bits per pixel with alpha), or null when the resource is
// missing or cannot be decoded. The receiver frees it with DeleteObject.
platform::HBITMAP LoadTileBitmap() noexcept;

}  // namespace orvane::ovp
