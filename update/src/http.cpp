/*
 * Posts a URL-encoded form to an update endpoint with libcurl and collects the reply in memory
 * under a byte limit. Both callbacks share one Transfer record for the limit, the cancellation
 * state and the stall state. They end a transfer by returning a value libcurl treats as an abort
 * and record why in flags. After curl_easy_perform, PostUpdateForm maps those flags and the result
 * code to a Status. Only http and https are allowed, redirects are not followed, and a failed
 * result has an empty body.
 */
#include <orvane/update/http.hpp>
#include <orvane/update/progress.hpp>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvane::update {
namespace {

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// call_once runs libcurl's global setup once per process, even when several threads post at the
// same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// announced is the Content-Length if the server sent one; headerSeen marks the first body chunk;
// lastNow and lastMove record the last byte count and when it changed.
struct Transfer {
  CURL* curl = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  std::uint64_t maxBytes = 0;
  Progress* progress = nullptr;
  bool tooLarge = false;
  bool cancelled = false;
  std::chrono::milliseconds stallTimeout{0};
  bool stalled = false;
  std::optional<std::uint64_t> announced;
  bool headerSeen = false;
  curl_off_t lastNow = -1;
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
};

// Returning 0 instead of bytes makes libcurl abort with a write error, and the flag set just
// before tells PostUpdateForm which reason applied.
std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t.headerSeen) {
    t.headerSeen = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      t.announced = static_cast<std::uint64_t>(length);
    // An announced length over the limit is refused before any byte is stored, e.g. 5000 announced
    // against a 1000-byte limit.
    if (t.announced && *t.announced > t.maxBytes) {
      t.tooLarge = true;
      return 0;
    }
  }
  // The announced length counts the bytes on the wire, which libcurl holds to; the decoded
  // reply is held to the protocol's bound.
  if (t.body->size() + bytes > t.maxBytes) {
    t.tooLarge = true;
    return 0;
  }
  if (t.progress != nullptr && t.progress->CancelRequested()) {
    t.cancelled = true;
    return 0;
  }
  t.body->insert(t.body->end(), data, data + bytes);
  return bytes;
}

// Called by libcurl at least once a second: reports wire progress, takes a cancellation and
// ends a transfer that has not moved for the stall timeout.
int OnProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.progress != nullptr && t.progress->CancelRequested()) {
    t.cancelled = true;
    return 1;
  }
  const auto clock = std::chrono::steady_clock::now();
  // The count adds downloaded and uploaded bytes, so a slow upload also counts as movement. Any
  // change restarts the stall clock; an unchanged count for stallTimeout ends the transfer.
  // Progress is reported only after the first chunk, once the announced length is known.
  if (now + sent != t.lastNow) {
    t.lastNow = now + sent;
    t.lastMove = clock;
    if (t.progress != nullptr && t.headerSeen)
      t.progress->Downloaded(static_cast<std::uint64_t>(now), t.announced);
  } else if (clock - t.lastMove >= t.stallTimeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Argument and size errors return before any network work.
PostResult PostUpdateForm(const std::string& url, const FormItems& form, std::uint64_t maxReplyBytes,
                          const TransferLimits& limits, Progress* progress) {
  PostResult result;
  if (url.empty()) {
    result.outcome = Fail(Status::kInvalidArgument, "no update endpoint");
    return result;
  }
  const std::optional<std::string> body = EncodeForm(form);
  if (!body) {
    result.outcome = Fail(Status::kInvalidArgument, "the form is longer than the protocol allows");
    return result;
  }
  GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    result.outcome = Fail(Status::kNetwork, "cannot start an HTTP transfer");
    return result;
  }
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.body = &result.body;
  transfer.maxBytes = maxReplyBytes;
  transfer.progress = progress;
  transfer.stallTimeout = limits.stallTimeout;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  // COPYPOSTFIELDS copies the body, so the local string need not outlive the transfer; the size
  // must be set first so libcurl knows how many bytes to copy.
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // The progress callback, and with it stall and cancel detection, runs only with NOPROGRESS off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  // Stall and cancel are checked first, because their aborts surface only as generic libcurl
  // errors; a size refusal from OnData surfaces as a write error, which the tooLarge flag
  // explains.
  if (transfer.stalled) {
    result.outcome = Fail(Status::kNetwork, "the transfer stalled");
  } else if (transfer.cancelled) {
    result.outcome = Fail(Status::kCancelled, "cancelled");
  } else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    result.outcome =
        Fail(Status::kTooLarge, "the reply is larger than " + std::to_string(maxReplyBytes) +
                                    " bytes or than it announced");
  } else if (code != CURLE_OK) {
    result.outcome = Fail(Status::kNetwork, curl_easy_strerror(code));
  } else {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any status outside 2xx fails, and the body is then cleared below.
    if (status < 200 || status > 299) {
      result.outcome = Fail(Status::kHttpStatus, "the server answered HTTP " + std::to_string(status));
    }
  }
  if (result.outcome.Failed()) result.body.clear();
  return result;
}

}  // namespace orvane::update
