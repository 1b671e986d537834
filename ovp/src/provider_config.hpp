#pragma once
// What the provider reads from config.xml: the credential dialog switch, the installation
// choices, the accounts that may get tiles and the recognition settings.
//
// The provider asks for these on every call that the Windows-era design had read the file
// for (the recognition thread among them, several times per camera shot). The file can hold
// tens of megabytes of photographs and models, so a parsed view is kept and reused while the
// file on disk is unchanged (same file, size and change times); any change is read afresh.
//
// The document parsed for the view is kept once for the next recognition run, which needs the
// whole document: a run that starts right after SetUsageScenario then parses nothing again.
#include <orvane/xml/xml.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orvane::ovp {

struct ProviderAccount {
  std::u16string user;  // `u`
  int disabled = 0;
  int failed = 0;
  int application = 0;
};

struct ProviderConfig {
  int credui = 0;
  int mode = 0;
  int installdisabled = 0;
  int installfailed = 0;
  int method = 0;
  int threshold = 10;
  int camera1 = 0;
  std::vector<ProviderAccount> users;
};

// The view of the configuration file as it is now.
class ProviderConfigSource {
 public:
  // Whether Current keeps the parsed document for TakeDocument (the calls on the way from
  // SetUsageScenario to the start of a run do); any other call frees it.
  enum class KeepDocument { kNo, kYes };

  std::shared_ptr<const ProviderConfig> Current(KeepDocument keep = KeepDocument::kNo);

  // The document the current view was read from while the file is still unchanged, handed
  // out once (the caller owns it from then on); null when it was taken, or the file changed
  // since (the caller then reads the file itself). Taking it also frees it from the source.
  std::unique_ptr<xml::XMLDocument> TakeDocument();

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& path);

  std::mutex mutex_;
  std::optional<Stamp> stamp_;
  std::shared_ptr<const ProviderConfig> config_;
  std::unique_ptr<xml::XMLDocument> document_;  // what config_ was read from, until taken
};

}  // namespace orvane::ovp
