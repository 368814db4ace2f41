// The WebDAV scan inbox over arbitrary requests through the daemon's whole
// handler, with a real job store, scan store and scan inbox on SQLite: the
// paths and file names, Basic credentials, Depth, PROPFIND bodies and PUT
// bodies against the endpoint's own limits. In the input, @ID@ and @AUTH@
// stand for a destination's id and its valid Basic credentials, so that
// the signed-in methods are reached.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/queue/store.h"
#include "internal/scaninbox/scaninbox.h"
#include "internal/scanning/scanning.h"
#include "internal/server/fuzz_request.h"
#include "internal/server/server.h"
#include "platform/http/httptest.h"

using namespace zivudez;

namespace {

struct Inbox {
  server::Server front;
  http::Handler handler;
  std::string id;
  std::string auth;
};

Inbox& Fixture() {
  static Inbox* inbox = [] {
    auto* f = new Inbox;
    static char tmpl[] = "/tmp/zivudez-fuzz-inbox-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    // The stores stay open to the end; their files go when the process
    // exits.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
    auto store = queue::OpenDatabase(dir, "");
    auto scans = scanning::OpenDatabase(dir + "/scans", "");
    if (!store || !scans) abort();
    auto inboxes = scaninbox::New(dir, store->release(), scans->release(), nullptr, nullptr);
    if (!inboxes) abort();
    f->front.Token = std::string(40, 't');
    f->front.Store = (*inboxes)->Store;
    f->front.Scans = (*inboxes)->Scans;
    f->front.Inboxes = inboxes->release();
    scaninbox::Destination d;
    d.name = "Copier";
    d.owner = "local-admin";
    d.enabled = d.webdav = true;
    d.max_mib = 1;
    auto saved = f->front.Inboxes->Save(base::Background(), "", false, d);
    if (!saved) abort();
    f->id = saved->id;
    f->auth = "Basic " + base::Base64Encode(saved->id + ":" + saved->password);
    f->handler = *f->front.Handler();
    return f;
  }();
  return *inbox;
}

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Inbox& f = Fixture();
  std::string in(reinterpret_cast<const char*>(data), size);
  ReplaceAll(in, "@ID@", f.id);
  ReplaceAll(in, "@AUTH@", f.auth);
  auto req = server::fuzzing::RequestFromText(in);
  if (!req) return 0;
  http::ResponseRecorder w;
  f.handler(*req, w);
  return 0;
}
