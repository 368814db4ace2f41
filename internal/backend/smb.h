// Printers shared by Windows or Samba print servers ("smb://host/share"),
// reached through the Samba client program with a per-printer service
// account. The account's password is sealed under the key file smb.key of
// the data directory, bound to the printer's id. Every session is SMB 3 with
// encryption, NTLMv2 and no Kerberos; the password goes to the client only
// through a private authentication file, never on a command line or in the
// environment.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/diagnostics/diagnostics.h"
#include "internal/printing/pipeline.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/seal.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::net {
class Resolver;
}

namespace zivudez::backend {

// The service account of one printer. `password` is write-only: Configure
// takes it, nothing returns or stores it in clear.
struct SMBConfig {
  bool enabled = false;
  std::string domain;
  std::string username;
  std::string password;
  bool password_set = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("domain", self.domain);
    v("username", self.username);
    v("password", self.password, base::kOmitEmpty);
    v("password_set", self.password_set);
  }
};

// Time limits, program search and name resolution of the service; tests
// shorten and inject them.
struct SMBOptions {
  // One delivery, from the first smbclient run to the end of the last.
  base::Duration delivery_timeout = std::chrono::seconds(120);
  // The network part of a connection check.
  base::Duration check_timeout = std::chrono::seconds(15);
  // Where smbclient is looked for; empty: the PATH of the environment.
  std::string search_path;
  // Resolution of the check's TCP probe; null: the system resolver.
  std::shared_ptr<net::Resolver> resolver;
};

// Every validation refusal of Configure wraps this, so that a caller can
// tell bad settings from a failure to read or store them.
extern const base::Error ErrInvalidSMBConfig;

class SMBService final : public printing::Backend {
 public:
  SMBService(const SMBService&) = delete;
  SMBService& operator=(const SMBService&) = delete;

  // The stored account of a printer with an empty password; password_set
  // tells whether a sealed password is held. No account: the zero value.
  base::Result<SMBConfig> Config(const base::Context& ctx, const std::string& printer_id);

  // Validates and stores an account; returns it as stored (password empty).
  // An empty password keeps the sealed one while domain and user name stay
  // the same. Refused settings wrap ErrInvalidSMBConfig; on any error
  // nothing is written.
  base::Result<SMBConfig> Configure(const base::Context& ctx, const std::string& printer_id, SMBConfig config);

  // The delivery of "smb://" printers. Never sets a remote id.
  queue::DeliveryResult Deliver(const base::Context& ctx, const std::string& path, const queue::Printer& printer,
                                const queue::Job& job) override;

  // The administrator's connection check of one printer: an encrypted
  // session to the share is opened and left; no document is sent.
  diagnostics::Report Diagnose(const base::Context& ctx, const queue::Printer& printer);

 private:
  friend base::Result<std::unique_ptr<SMBService>> NewSMB(const std::string& data_dir, queue::Store* store,
                                                          SMBOptions options);
  SMBService(queue::Store* store, base::Sealer sealer, SMBOptions options, std::string delivery_prefix,
             std::string check_prefix)
      : store_(store),
        sealer_(std::move(sealer)),
        options_(std::move(options)),
        delivery_prefix_(std::move(delivery_prefix)),
        check_prefix_(std::move(check_prefix)) {}

  struct Stored;
  base::Result<Stored> load(const base::Context& ctx, const std::string& printer_id);
  std::string searchPath() const;

  queue::Store* store_;
  base::Sealer sealer_;
  SMBOptions options_;
  // Name prefixes of the private directories of deliveries and checks.
  const std::string delivery_prefix_;
  const std::string check_prefix_;
  std::mutex mu_;  // serialises Configure
};

// Reads the key file smb.key of `data_dir`, creating it on first start.
// A key that is not a private regular 32-byte file stops the start. Removes
// the private directories that deliveries and checks of a daemon on this
// data directory left in the temporary directory when it was killed.
base::Result<std::unique_ptr<SMBService>> NewSMB(const std::string& data_dir, queue::Store* store,
                                                 SMBOptions options = {});

}  // namespace zivudez::backend
