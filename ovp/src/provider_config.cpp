/*
 * Keeps one parsed view of the configuration file and rereads it only when the file's stat stamp
 * changes. Current compares the file's present stamp with the stored one, reloads the document and
 * rebuilds the view on any difference, then keeps or frees that document. TakeDocument hands the
 * kept document out once, and only while the stamp still matches. One mutex guards the stamp, the
 * view and the document.
 */
#include "provider_config.hpp"

#include <orvane/config/config.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/xml/xml.hpp>

namespace orvane::ovp {
namespace {

std::shared_ptr<const ProviderConfig> ReadProviderConfig(xml::XMLDocument* document) {
  auto config = std::make_shared<ProviderConfig>();
  // A null document yields the struct defaults (threshold 10, no users), so Current never returns
  // a null view.
  if (!document) return config;
  config->credui = config::ReadSetting(*document, config::Setting::kCredUi);
  config->method = recognition::EffectiveRecognitionMethod(*document);
  config->threshold = config::ReadSetting(*document, config::Setting::kThreshold);
  config->camera1 = config::ReadSetting(*document, config::Setting::kCamera1);
  const config::InstallSettings install = config::ReadInstallSettings(*document);
  config->mode = install.mode;
  config->installdisabled = install.installdisabled;
  config->installfailed = install.installfailed;
  for (const auto& element : config::UsersElement(*document).GetChildren()) {
    const config::AccountRecord record = config::ReadAccount(*element);
    config->users.push_back({xml::Utf8ToWide(record.user), record.disabled, record.failed, record.application});
  }
  return config;
}

}  // namespace

ProviderConfigSource::Stamp ProviderConfigSource::StampOf(const std::string& path) {
  struct stat info {};
  // A missing or unreadable file gives the default stamp; two such stamps compare equal, so a file
  // absent on both calls is not reread.
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true,
          info.st_dev,
          info.st_ino,
          info.st_size,
          static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::shared_ptr<const ProviderConfig> ProviderConfigSource::Current(KeepDocument keep) {
  std::lock_guard lock(mutex_);
  const Stamp now = StampOf((platform::ConfigFolder() / config::kConfigurationFileName).string());
  // Any differing field (device, inode, size, either time) forces a reread.
  if (!config_ || !stamp_ || !(*stamp_ == now)) {
    document_.reset();  // freed before the new one is read
    document_ = config::LoadConfigurationCopy();
    config_ = ReadProviderConfig(document_.get());
    // Stamp taken before reading: a change during the read shows up at the next call.
    stamp_ = now;
  }
  if (keep == KeepDocument::kNo) document_.reset();
  return config_;
}

std::unique_ptr<xml::XMLDocument> ProviderConfigSource::TakeDocument() {
  std::lock_guard lock(mutex_);
  const Stamp now = StampOf((platform::ConfigFolder() / config::kConfigurationFileName).string());
  std::unique_ptr<xml::XMLDocument> document = std::move(document_);
  // A file changed since the view was read drops the document, so the caller reads it afresh.
  if (!stamp_ || !(*stamp_ == now)) document.reset();
  return document;
}

}  // namespace orvane::ovp
