// orvane-sign: the maker's signing tool. Makes an Ed25519 key pair and signs release files by
// appending a signature block, which the update library checks against the trusted key.
#include <orvane/update/code_signature.hpp>

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
namespace update = orvane::update;

// Exit code 1 for a failed operation and 2 for bad usage; CLI parse errors also map to 2 in main.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Thrown by the commands and caught in main, which prints the message and returns the code.
struct Failure {
  int code;
  std::string message;
};

// Writes public text to a new file (mode 0644); an existing file is never replaced.
void WriteNewFile(const fs::path& file, const std::string& text) {
  // O_EXCL makes the open fail if the file already exists, and errno names the reason.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure{kExitFailure, file.string() + ": " + std::strerror(errno)};
  // A short write counts as failure, and a failing close is reported too.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !ok) throw Failure{kExitFailure, file.string() + ": cannot write"};
}

void Keygen(const fs::path& secret, const fs::path& publicFile) {
  // Checked before the secret is saved, so an existing public file stops keygen without writing a
  // secret key.
  if (fs::exists(publicFile)) throw Failure{kExitFailure, publicFile.string() + " exists already"};
  const update::SigningKey key = update::SigningKey::Generate();
  std::string error;
  if (!key.SaveSecret(secret, error)) throw Failure{kExitFailure, error};
  WriteNewFile(publicFile, key.PublicPem());
  std::cout << "Secret key: " << secret.string() << " (mode 0600; keep it off the update server)\n"
            << "Public key: " << publicFile.string() << '\n'
            << "Trusted key for the update publickey setting: " << update::PublicKeyHex(key.Public())
            << '\n';
}

void Sign(const fs::path& secret, const fs::path& target) {
  const auto key = update::SigningKey::Load(secret);
  // An unreadable key file is a usage error with exit code 2.
  if (!key) throw Failure{kExitUsage, secret.string() + " holds no readable Ed25519 secret key"};
  std::string error;
  if (!update::SignFile(target, *key, error)) throw Failure{kExitFailure, error};
  std::cout << "Signed " << target.string() << " for key " << update::PublicKeyHex(key->Public())
            << '\n';
}

void Verify(const fs::path& publicFile, const fs::path& target) {
  std::ifstream in(publicFile, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto key = update::ParsePublicKey(text);
  if (!key) throw Failure{kExitUsage, publicFile.string() + " holds no Ed25519 public key"};
  // The result name is printed whatever it is; any result other than valid then ends with exit
  // code 1.
  const update::SignatureCheck check = update::VerifyFileSignature(target, *key);
  std::cout << target.string() << ": " << update::SignatureCheckName(check) << '\n';
  if (check != update::SignatureCheck::kValid) throw Failure{kExitFailure, "signature check failed"};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes the maker's Ed25519 key pair and signs release files for Orvane's updates.",
               "orvane-sign");
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  // The subcommands share these variables; only the chosen subcommand's callback runs and reads
  // them.
  std::string secret, publicFile, target;

  CLI::App* keygen =
      app.add_subcommand("keygen", "Make a key pair (the secret key file gets mode 0600)");
  keygen->add_option("--secret", secret, "The new secret key file (PEM)")->required();
  keygen->add_option("--public", publicFile, "The new public key file (PEM)")->required();
  keygen->callback([&] { Keygen(secret, publicFile); });

  CLI::App* sign =
      app.add_subcommand("sign", "Sign a file in place (a signature it carries is replaced)");
  sign->add_option("--secret", secret, "The secret key file")->required()->check(CLI::ExistingFile);
  sign->add_option("TARGET", target, "The file to sign")->required()->check(CLI::ExistingFile);
  sign->callback([&] { Sign(secret, target); });

  CLI::App* verify = app.add_subcommand("verify", "Check a file's signature against a public key");
  verify->add_option("--public-key", publicFile, "The public key (PEM or 64 hex digits)")
      ->required()
      ->check(CLI::ExistingFile);
  verify->add_option("TARGET", target, "The file to check")->required()->check(CLI::ExistingFile);
  verify->callback([&] { Verify(publicFile, target); });

  // CLI11 runs the callbacks inside parse, so a Failure thrown by a command is caught here.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; help returns 0 and stays 0, while any error becomes
    // the usage code 2.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  } catch (const Failure& f) {
    std::cerr << "orvane-sign: " << f.message << '\n';
    return f.code;
  } catch (const std::exception& e) {
    std::cerr << "orvane-sign: " << e.what() << '\n';
    return kExitFailure;
  }
  return 0;
}
