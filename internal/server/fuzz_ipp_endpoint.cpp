// The IPP printer endpoint over arbitrary request bodies, with the
// endpoint's own caps, on a real SQLite job store with one public printer
// without PPD and one with a PPD whose catalogue entry is missing. The first
// input byte picks the caller (anonymous, a user, the administrator), the
// printer and whether the job route is used; the rest is the body: the
// encoded request and any document after it. Every IPP answer must decode,
// name the attributes it says it ignored, and refuse a request-id out of
// range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/queue/store.h"
#include "internal/server/server.h"
#include "platform/http/httptest.h"
#include "platform/ipp/ipp.h"

using namespace zivudez;

namespace {

struct Fixture {
  std::string dir;
  std::unique_ptr<queue::Store> store;
  server::Server front;
  http::Handler handler;
  std::string printers[2];
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    char tmpl[] = "/tmp/zivudez-fuzz-ipp-XXXXXX";
    fx->dir = ::mkdtemp(tmpl);
    fx->store = std::move(*queue::OpenDatabase(fx->dir, ""));
    // The data directory goes when the run ends.
    std::atexit([] {
      (void)Get().store->Close();
      std::system(("rm -rf '" + Get().dir + "'").c_str());
    });
    queue::Printer p;
    p.name = "Hall";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf", "application/octet-stream"};
    fx->printers[0] = fx->store->AddPrinter(base::Background(), p)->id;
    p.name = "Laser";
    p.ppd_id = "missing";
    fx->printers[1] = fx->store->AddPrinter(base::Background(), p)->id;
    (void)fx->store->SetAccess(base::Background(), fx->printers[0], true, {}, {});
    fx->front.Store = fx->store.get();
    fx->front.Token = std::string(40, 't');
    fx->handler = *fx->front.Handler();
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = Get();
  const uint8_t pick = data[0];
  std::string target = "/ipp/printers/" + f.printers[(pick >> 2) & 1];
  if (pick & 8) target += "/jobs/" + std::to_string(pick >> 4);
  auto req = http::Request::New("POST", target);
  if (!req) return 0;
  req->header.Set("Host", "zivudez.test");
  req->header.Set("Content-Type", "application/ipp");
  req->remote_address = "127.0.0.1:40000";
  switch (pick & 3) {
    case 1:
      req->context = server::WithIdentity(req->context, auth::Identity{"alice@corp.example", false, {}});
      break;
    case 2:
      req->header.Set("Authorization", "Bearer " + f.front.Token);
      break;
    default:
      break;
  }
  req->SetBody(std::make_unique<http::StringBody>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  http::ResponseRecorder w;
  f.handler(*req, w);
  // Every IPP answer decodes; one that says attributes were ignored names
  // them, and a request-id out of range is never served.
  if (w.status() == 200) {
    auto answer = ipp::Decode(w.body());
    if (!answer) std::abort();
    if (answer->code == ipp::kSuccessfulOkIgnoredOrSubstitutedAttributes &&
        answer->FindGroup(ipp::GroupTag::kUnsupported) == nullptr) {
      std::abort();
    }
    if (answer->request_id <= 0 && answer->code != ipp::kClientErrorBadRequest) std::abort();
  }
  return 0;
}
