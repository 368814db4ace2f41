// Fixtures of the SMB service tests: a job store with one SMB printer and a
// job on it, and fake smbclient programs written as shell scripts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/backend/smb.h"
#include "internal/queue/store.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::backend::testing {

// A file that cannot be opened gives an empty string and no error, so a missing file looks like an
// empty one.
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream closes at the end of its statement, so the data is written before the mode
// changes. The explicit chmod makes the mode independent of the umask: 0640 stays 0640 even under
// 077.
inline void WriteFile(const std::string& path, const std::string& data, int mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Members are destroyed in reverse order, so the service goes before the store whose raw pointer
// it was given, and both go before their directories.
struct SMBFixture {
  peers::TempDir data;
  peers::TempDir bin;  // fake programs
  std::unique_ptr<queue::Store> store;
  std::unique_ptr<SMBService> smb;
  queue::Printer printer;
  queue::Job job;

  // Failures are reported with ADD_FAILURE because the ASSERT macros contain a return that a
  // constructor cannot use.
  explicit SMBFixture(SMBOptions options = {}, const std::string& uri = "smb://127.0.0.1/print1") {
    auto opened = queue::OpenDatabase(data.File("db"), "");
    if (!opened) ADD_FAILURE() << opened.error().message();
    store = std::move(*opened);
    auto service = NewSMB(data.path(), store.get(), std::move(options));
    if (!service) ADD_FAILURE() << service.error().message();
    smb = std::move(*service);
    queue::Printer p;
    p.name = "smb printer";
    p.uri = uri;
    p.formats = {"application/pdf"};
    // Takes the printer as the store returned it, since the tests need its id.
    printer = *store->AddPrinter(base::Background(), p);
    auto submitted = store->SubmitOptions(base::Background(), printer.id, "alice", "report", "application/pdf",
                                          queue::StringReader("%PDF-1.4 spool"), {});
    if (!submitted) ADD_FAILURE() << submitted.error().message();
    job = *submitted;
  }

  // A fake smbclient in `bin` running `body` (sh).
  void FakeClient(const std::string& body) { WriteFile(bin.File("smbclient"), "#!/bin/sh\n" + body + "\n", 0755); }

  // Rebuilds the service to look for smbclient only in `bin`.
  void UseFakes(SMBOptions options = {}) {
    // Replaces any search path the caller has set.
    options.search_path = bin.path();
    smb = std::move(*NewSMB(data.path(), store.get(), std::move(options)));
  }

  bool HasEvent(const std::string& detail) {
    auto events = store->Events(base::Background(), job.id);
    for (const auto& e : *events)
      if (e.detail == detail) return true;
    return false;
  }

  // Leaves the domain at its default. A failed ASSERT ends only this helper, and the calling test
  // goes on.
  void Account(const std::string& user, const std::string& password, bool enabled = true) {
    SMBConfig c;
    c.enabled = enabled;
    c.username = user;
    c.password = password;
    auto stored = smb->Configure(base::Background(), printer.id, c);
    ASSERT_TRUE(stored) << stored.error().message();
  }
};

// Keeps the order of the steps, so tests can compare the path a check took.
inline std::vector<std::string> Codes(const diagnostics::Report& r) {
  std::vector<std::string> out;
  for (const auto& s : r.steps) out.push_back(s.code);
  return out;
}

}  // namespace zivudez::backend::testing
