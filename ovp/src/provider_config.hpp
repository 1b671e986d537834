#pragma once
// What the provider reads from config.xml: the credential dialog switch, the installation
// choices, the accounts that may get tiles and the recognition settings.
//
// The provider asks for these on every call that the Windows-era design had read the file
// for (the recognition thread among them, several times per camera shot). The file can hold
// tens of megabytes of photographs and models, so a parsed view is kept and reused while the
// file on disk is unchanged (same file, size and change times); any change is read afresh.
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
  std::shared_ptr<const ProviderConfig> Current();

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
};

}  // namespace orvane::ovp
