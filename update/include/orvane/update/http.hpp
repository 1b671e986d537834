#pragma once
// The one HTTP call of the update protocol: a POST of a form, through libcurl.
//
// https uses the system's certificate store and checks the host name; only http and https are
// spoken and redirects are not followed. Every transfer is bounded: in time (connect timeout,
// a stall timeout for a transfer that stops moving, an overall limit) and in size (a reply
// larger than `maxReplyBytes`, or longer than the length it announced, is refused while it
// arrives, never buffered without end).
#include <orvane/update/form.hpp>
#include <orvane/update/outcome.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::update {

class Progress;

inline constexpr std::string_view kUserAgent = "Halvern Update Library";

struct TransferLimits {
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds stallTimeout{30000};  // no byte for this long ends the transfer
  std::chrono::milliseconds totalTimeout{1800000};
  std::uint64_t maxFileBytes = 512ull << 20;  // the largest program file an update may bring
};

struct PostResult {
  Outcome outcome;  // Status::kCurrent on success
  std::vector<std::uint8_t> body;
};

// POSTs `form` to `url` (which already carries its query). With `progress`, reports each
// piece and polls its cancel flag.
PostResult PostUpdateForm(const std::string& url, const FormItems& form, std::uint64_t maxReplyBytes,
                          const TransferLimits& limits, Progress* progress);

}  // namespace orvane::update
