// The whole road against an update server on 127.0.0.1: check, differential and full update,
// and every way a release or a server can go wrong leaving the installed program untouched.
#include <orvane/update/update.hpp>

#include <orvane/update/http_server.hpp>
#include <orvane/update/sha1.hpp>
#include <orvane/update/zip_memory.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

using namespace orvane::update;
using test::ReadBytes;
using test::WriteBytes;

namespace {

// Records what the library reported.
class Recorder : public Progress {
 public:
  // Records operations in the order the library begins them, so tests can check which paths ran.
  void Begin(Operation operation) override { begun.push_back(operation); }
  void Downloaded(std::uint64_t received, std::optional<std::uint64_t> total) override {
    lastReceived = received;
    lastTotal = total;
  }
  // Returns the flag a test sets, so the library sees a cancel at its next check.
  bool CancelRequested() override { return cancel; }
  std::vector<Operation> begun;
  std::uint64_t lastReceived = 0;
  std::optional<std::uint64_t> lastTotal;
  bool cancel = false;
};

// Each test starts from a fresh scratch tree. The installed program, mode 0755, holds old bytes
// signed with key_. The release folder holds a new version with six 200-byte runs changed, signed
// with the same key. installed_ is the snapshot ExpectUntouched compares against.
class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = scratch_.path() / "release";
    install_ = scratch_.path() / "install";
    std::filesystem::create_directories(release_);
    std::filesystem::create_directories(install_);
    oldContent_ = test::ProgramBytes(400000, 7);
    newContent_ = oldContent_;
    test::ChangeInPlaces(newContent_, 6, 200, 8);
    program_ = install_ / "orvane";
    Publish(program_, oldContent_, key_);
    ::chmod(program_.c_str(), 0755);
    Publish(release_ / std::string(kProgramRemoteName), newContent_, key_);
    installed_ = ReadBytes(program_);
  }

  // An ASSERT inside this void helper ends only the helper, not the calling test.
  static void Publish(const std::filesystem::path& file, const std::vector<std::uint8_t>& content,
                      const SigningKey& key) {
    WriteBytes(file, content);
    std::string error;
    ASSERT_TRUE(SignFile(file, key, error)) << error;
  }

  // Short timeouts keep the network failure tests quick, and progress goes to recorder_ for the
  // checks on operations and totals.
  UpdateRequest Request(const std::string& endpoint) {
    UpdateRequest request =
        ProgramUpdateRequest(endpoint, std::string(test::kProduct), key_.Public(), program_);
    request.limits.connectTimeout = std::chrono::milliseconds(2000);
    request.limits.stallTimeout = std::chrono::seconds(5);
    request.limits.totalTimeout = std::chrono::seconds(20);
    request.progress = &recorder_;
    return request;
  }

  // Untouched means the same bytes and no aside copy, so a swap that had set the old file aside
  // also fails here.
  void ExpectUntouched(const char* name) {
    EXPECT_EQ(ReadBytes(program_), installed_) << name;
    auto aside = program_;
    aside += std::string(kOldFileSuffix);
    EXPECT_FALSE(std::filesystem::exists(aside)) << name;
  }

  test::ScratchDir scratch_;
  SigningKey key_ = SigningKey::Generate();
  std::filesystem::path release_, install_, program_;
  std::vector<std::uint8_t> oldContent_, newContent_, installed_;
  Recorder recorder_;
};

}  // namespace

TEST_F(UpdateRoad, CurrentProgramIsLeftAloneWithoutAWord) {
  // Making the release identical to the installed file makes RunUpdate report kCurrent and begin
  // no operation.
  std::filesystem::copy_file(program_, release_ / std::string(kProgramRemoteName),
                             std::filesystem::copy_options::overwrite_existing);
  test::TestServer server(release_);
  UpdateRequest request = Request(server.Endpoint());
  const Outcome outcome = RunUpdate(request);
  EXPECT_EQ(outcome.status, Status::kCurrent) << outcome.detail;
  EXPECT_TRUE(recorder_.begun.empty());
  ExpectUntouched("current");
}

TEST_F(UpdateRoad, LowerCaseServerHashOfTheSameFileIsCurrent) {
  const std::string hash = LocalFileHash(program_);
  // Sends the correct hash in lower case; the check must still find the file current.
  test::TestServer server(release_, [&](const FormItems& query, const FormItems&, Reply& reply) {
    if (FormValue(query, "f") == "hash") {
      std::string lower = hash;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.body = "<?xml version=\"1.0\"?><r><f1>" + lower + "</f1></r>";
    }
  });
  UpdateRequest request = Request(server.Endpoint());
  EXPECT_EQ(CheckForUpdates(request).status, Status::kCurrent);
}

TEST_F(UpdateRoad, ChangedProgramIsRebuiltDifferentiallyAndVerified) {
  std::uint64_t rangeBytes = 0;
  // Adds up reply sizes for forms carrying from1, the range requests, to measure how much of the
  // file crossed.
  test::TestServer server(release_, [&](const FormItems&, const FormItems& form, Reply& reply) {
    if (FormValue(form, "from1")) rangeBytes += reply.body.size();
  });
  UpdateRequest request = Request(server.Endpoint());
  const Outcome outcome = RunUpdate(request);
  ASSERT_EQ(outcome.status, Status::kUpdated) << outcome.detail;
  EXPECT_EQ(recorder_.begun, std::vector<Operation>{Operation::kDifferentialUpdate});
  const auto now = ReadBytes(program_);
  EXPECT_EQ(now, ReadBytes(release_ / std::string(kProgramRemoteName)));
  EXPECT_EQ(VerifyFileSignature(program_, key_.Public()), SignatureCheck::kValid);
  auto aside = program_;
  aside += std::string(kOldFileSuffix);
  EXPECT_EQ(ReadBytes(aside), installed_);
  // Six changed places and the new signature block: a small share of the file crossed.
  EXPECT_GT(rangeBytes, 0u);
  EXPECT_LT(rangeBytes, now.size() / 4);
  // The download reported a known total, not only a byte count.
  EXPECT_TRUE(recorder_.lastTotal.has_value());
  // Run again: now current.
  UpdateRequest again = Request(server.Endpoint());
  EXPECT_EQ(RunUpdate(again).status, Status::kCurrent);
}

TEST_F(UpdateRoad, ChangesInMorePlacesThanOneRequestCanNameStillDownloadDifferentially) {
  // A byte changed every 1000 bytes: more separate ranges than fit one form body, and a form
  // far longer than the 8 KB cpp-httplib takes by itself. The server is the maker's own.
  oldContent_ = test::ProgramBytes(14000000, 11);
  newContent_ = oldContent_;
  // Flipping bytes 500, 1500, 2500 and so on gives 14000 scattered changes.
  for (std::size_t at = 500; at < newContent_.size(); at += 1000) newContent_[at] ^= 0x5a;
  Publish(program_, oldContent_, key_);
  Publish(release_ / std::string(kProgramRemoteName), newContent_, key_);
  UpdateService service(ServiceOptions{release_, std::string(test::kProduct), {}, 1ull << 30});
  UpdateHttpServer server(service);
  // Port 0 asks for any free port, and Bind returns the one chosen.
  const int port = server.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  server.Start();
  UpdateRequest request = Request("http://127.0.0.1:" + std::to_string(port) + std::string(kEndpointPath));
  ASSERT_EQ(CheckForUpdates(request).status, Status::kChanged);
  const Outcome outcome = ApplyDifferentialUpdate(request);
  ASSERT_EQ(outcome.status, Status::kUpdated) << outcome.detail;
  // More than 5000 ranges shows the request kept its many separate ranges rather than falling back
  // to the full download.
  EXPECT_GT(request.files[0].ranges.size(), 5000u);
  EXPECT_EQ(ReadBytes(program_), ReadBytes(release_ / std::string(kProgramRemoteName)));
}

TEST_F(UpdateRoad, NothingToDownloadStillRebuildsFromTheLocalFile) {
  // The new version is the old one cut at a chunk boundary: every piece is local.
  const Signature local = ComputeSignature(installed_);
  // Cutting at a chunk's offset leaves every earlier chunk whole, so all of them match local
  // chunks.
  const std::uint64_t cut = local.chunks[local.chunks.size() / 2].offset;
  const std::vector<std::uint8_t> shorter(installed_.begin(), installed_.begin() + cut);
  WriteBytes(release_ / std::string(kProgramRemoteName), shorter);
  test::TestServer server(release_);
  UpdateRequest request = Request(server.Endpoint());
  // The cut also drops the appended signature block, so the signature check is turned off for this
  // case.
  request.files[0].verifySignature = false;
  ASSERT_EQ(CheckForUpdates(request).status, Status::kChanged);
  const Outcome outcome = ApplyDifferentialUpdate(request);
  ASSERT_EQ(outcome.status, Status::kUpdated) << outcome.detail;
  // No range was requested, yet the file is still rebuilt and swapped in.
  EXPECT_TRUE(request.files[0].ranges.empty());
  EXPECT_EQ(ReadBytes(program_), shorter);
}

TEST_F(UpdateRoad, FailedDifferentialUpdateFallsBackToTheFullUpdate) {
  struct Case {
    const char* name;
    test::TestServer::Hook hook;
  };
  // Each case breaks one step of the differential path; RunUpdate must then begin the full update
  // and still end with the release's bytes.
  const Case cases[] = {
      {"garbage signature file",
       [](const FormItems&, const FormItems& form, Reply& reply) {
         if (FormValue(form, "f1") == kProgramSignatureName) reply.body = "PK garbage";
       }},
      {"chunk names that match other bytes",
       [this](const FormItems&, const FormItems& form, Reply& reply) {
         // As if every chunk name of the new version collided with one of the installed
         // program's: the rebuilt file is the old one, which the SHA-1 check refuses.
         if (FormValue(form, "f1") != kProgramSignatureName) return;
         ZipWriter zip;
         zip.Add("x", SerializeSignature(ComputeSignature(installed_)));
         const auto bytes = zip.Finish().value();
         reply.body.assign(bytes.begin(), bytes.end());
       }},
      {"one range entry fewer",
       [](const FormItems&, const FormItems& form, Reply& reply) {
         if (!FormValue(form, "from1")) return;
         // Answer with the first range only.
         ZipWriter zip;
         // Keeps only the first entry of the reply, so the client gets fewer ranges than it asked
         // for.
         auto all = ZipReader::Open(
             std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
         std::string error;
         zip.Add("x", all->Extract(0, 1 << 20, error).value());
         const auto bytes = zip.Finish().value();
         reply.body.assign(bytes.begin(), bytes.end());
       }},
  };
  for (const Case& c : cases) {
    // SetUp runs again so each case starts from the old installed program, since the previous case
    // replaced it.
    SetUp();
    test::TestServer server(release_, c.hook);
    recorder_.begun.clear();
    UpdateRequest request = Request(server.Endpoint());
    const Outcome outcome = RunUpdate(request);
    EXPECT_EQ(outcome.status, Status::kUpdated) << c.name << ": " << outcome.detail;
    EXPECT_EQ(recorder_.begun,
              (std::vector<Operation>{Operation::kDifferentialUpdate, Operation::kFullUpdate}))
        << c.name;
    EXPECT_EQ(ReadBytes(program_), ReadBytes(release_ / std::string(kProgramRemoteName))) << c.name;
  }
}

TEST_F(UpdateRoad, BadReleasesAndServersLeaveTheProgramUntouched) {
  const SigningKey stranger = SigningKey::Generate();
  const auto remote = release_ / std::string(kProgramRemoteName);
  struct Case {
    const char* name;
    std::function<void()> prepare;  // changes the release folder
    test::TestServer::Hook hook;
    Status expected;
  };
  // Wraps a change so it applies only to replies for requests whose query has f=zip.
  const auto zipReplies = [](auto change) {
    return [change](const FormItems& query, const FormItems&, Reply& reply) {
      if (FormValue(query, "f") == "zip") change(reply);
    };
  };
  // Each case breaks the release folder or the server's replies; RunUpdate must return the listed
  // status and leave the program as it was.
  const Case cases[] = {
      {"tampered after signing",
       [&] {
         auto bytes = ReadBytes(remote);
         // Flips one byte of the already signed release, so its block no longer matches.
         bytes[1000] ^= 1;
         WriteBytes(remote, bytes);
       },
       {},
       Status::kBadSignature},
      {"signed with another key",
       [&] { Publish(remote, newContent_, stranger); },
       {},
       Status::kBadSignature},
      {"not signed", [&] { WriteBytes(remote, newContent_); }, {}, Status::kBadSignature},
      {"server hash of another file",
       {},
       [](const FormItems& query, const FormItems&, Reply& reply) {
         if (FormValue(query, "f") == "hash")
           reply.body = "<r><f1>0123456789abcdef0123456789abcdef01234567</f1></r>";
       },
       Status::kHashMismatch},
      {"truncated zip replies",
       {},
       zipReplies([](Reply& r) { r.body.resize(r.body.size() / 2); }),
       Status::kBadReply},
      {"zip replies that are error pages",
       {},
       zipReplies([](Reply& r) { r.status = 500; }),
       Status::kHttpStatus},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.prepare) c.prepare();
    test::TestServer server(release_, c.hook);
    UpdateRequest request = Request(server.Endpoint());
    const Outcome outcome = RunUpdate(request);
    EXPECT_EQ(outcome.status, c.expected) << c.name << ": " << outcome.detail;
    ExpectUntouched(c.name);
  }
}

TEST_F(UpdateRoad, BrokenConversationsFailTheCheckQuickly) {
  struct Case {
    const char* name;
    test::TestServer::Hook hook;
    Status expected;
  };
  const auto hashReply = [](std::string body) {
    return [body](const FormItems& query, const FormItems&, Reply& reply) {
      if (FormValue(query, "f") == "hash") reply.body = body;
    };
  };
  // Bad answers to the hash query must end RunUpdate with their own status before anything is
  // replaced.
  const Case cases[] = {
      {"no f1", hashReply("<r><f2>0123456789abcdef0123456789abcdef01234567</f2></r>"),
       Status::kBadReply},
      {"empty f1", hashReply("<r><f1></f1></r>"), Status::kBadReply},
      {"not XML", hashReply(std::string("\x89PNG\0\0", 6)), Status::kBadReply},
      {"oversized reply", hashReply(std::string(1 << 20, 'x')), Status::kTooLarge},
      {"wrong product", [](const FormItems&, const FormItems&, Reply&) {}, Status::kHttpStatus},
  };
  for (const Case& c : cases) {
    test::TestServer server(release_, c.hook);
    UpdateRequest request = Request(server.Endpoint());
    if (std::string_view(c.name) == "wrong product")
      request.productId = "00000000-0000-0000-0000-000000000000";
    const Outcome outcome = RunUpdate(request);
    EXPECT_EQ(outcome.status, c.expected) << c.name << ": " << outcome.detail;
    ExpectUntouched(c.name);
  }
}

TEST_F(UpdateRoad, StalledOrMissingServerEndsInBoundedTime) {
  // A server that sends a few bytes and then nothing.
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  {
    httplib::Server stalling;
    stalling.Post("/update/u.php", [&](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/xml", [&](std::size_t offset, httplib::DataSink& sink) {
            // Sends "<r>" once, then waits up to 10 s for done; returning false ends the response.
            if (offset == 0) return sink.write("<r>", 3);
            std::unique_lock lock(mutex);
            released.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
            return false;
          });
    });
    const int port = stalling.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { stalling.listen_after_bind(); });
    while (!stalling.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    UpdateRequest request = Request("http://127.0.0.1:" + std::to_string(port) + "/update/u.php");
    // A 1 s stall timeout should end RunUpdate well before the handler's 10 s wait, and the 5 s
    // bound checks that.
    request.limits.stallTimeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = RunUpdate(request);
    EXPECT_EQ(outcome.status, Status::kNetwork) << outcome.detail;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    {
      // Releasing the handler before stop() lets its thread finish rather than wait out the 10 s.
      std::lock_guard lock(mutex);
      done = true;
    }
    released.notify_all();
    stalling.stop();
    thread.join();
  }
  // Nobody listens any more on a port that was just in use.
  int port = 0;
  {
    httplib::Server gone;
    // The server binds a port and is destroyed at the end of the block without ever listening,
    // leaving nobody on that port.
    port = gone.bind_to_any_port("127.0.0.1");
  }
  UpdateRequest request = Request("http://127.0.0.1:" + std::to_string(port) + "/update/u.php");
  EXPECT_EQ(RunUpdate(request).status, Status::kNetwork);
  ExpectUntouched("stalled or down");
}

TEST_F(UpdateRoad, CancelStopsTheDownloadAndReplacesNothing) {
  test::TestServer server(release_);
  UpdateRequest request = Request(server.Endpoint());
  ASSERT_EQ(CheckForUpdates(request).status, Status::kChanged);
  // Cancel is set after the check, so both apply calls see it and return kCancelled before
  // anything is swapped.
  recorder_.cancel = true;
  EXPECT_EQ(ApplyFullUpdate(request).status, Status::kCancelled);
  EXPECT_EQ(ApplyDifferentialUpdate(request).status, Status::kCancelled);
  ExpectUntouched("cancelled");
}
