// A scripted eSCL scanner on 127.0.0.1, over plain HTTP or TLS, for what a
// real scanner will not do on demand: any ScanJobs status and Location,
// NextDocument answers of 503, pages of any size (streamed, up to and past
// 100 MiB), 404, other statuses, or an answer held until released; its
// ScannerCapabilities can be replaced by any such answer. It
// serves ScannerCapabilities and ScannerStatus under each of its base paths,
// answers DELETE of a job, records every request and stops with its
// connections when the object goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/scripted_listener.h"

namespace zivudez::peers {

// A request as received: head and body (with Header()), and its method and
// target as sent on the request line.
struct EsclRequest : CapturedRequest {
  std::string method;
  std::string target;
  bool tls = false;
  // Answered with a keep_open page, whose connection the client closed.
  bool client_closed = false;
};

// One answer to NextDocument.
struct EsclPage {
  int status = 200;
  std::string body{};  // the page's first bytes
  uint64_t size = 0;  // its whole length, padded with zero bytes; 0: the body as is
  bool hold = false;  // answer only once Release() was called
  std::string content_type = "application/pdf";
  std::string headers{};  // further header lines, each ending in CRLF
  // Sent without "Connection: close", the connection then left open until
  // the client closes it (recorded in the request).
  bool keep_open = false;
};

// What the next ScanJobs request gets.
struct EsclJob {
  int status = 201;
  // nullopt: "<base>/ScanJobs/<n>" as an absolute URL; "": no Location
  // header; anything else is sent as it is.
  std::optional<std::string> location{};
  // NextDocument answers in order; once they run out, `then` (404 when
  // absent) answers every further request.
  std::vector<EsclPage> pages{};
  std::optional<EsclPage> then{};
};

class FakeEscl {
 public:
  struct Config {
    std::vector<std::string> bases = {"/eSCL"};
    std::string cert_file{};  // both set: TLS only
    std::string key_file{};
  };
  static base::Result<std::unique_ptr<FakeEscl>> Start(Config config);
  static base::Result<std::unique_ptr<FakeEscl>> Start() { return Start(Config{}); }
  ~FakeEscl();

  int port() const { return listener_.port(); }
  // "<http|https>://127.0.0.1:<port><base>"
  std::string Uri(const std::string& base = "/eSCL") const;

  // The plan for the scan jobs that follow (it replaces the last one).
  void Plan(EsclJob job);
  // What GET of ScannerCapabilities answers from now on; nullopt: the
  // scanner's own document.
  void Capabilities(std::optional<EsclPage> answer);
  // Every held answer goes out, and later ones are no longer held.
  void Release();

  std::vector<EsclRequest> Requests();
  // Requests of `method` whose target ends with `suffix`.
  size_t Count(const std::string& method, const std::string& suffix);
  // Waits until `ready` holds for the recorded requests.
  bool WaitFor(const std::function<bool(const std::vector<EsclRequest>&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A PNG image of `width` by `height` grey pixels (for real eSCL clients).
  static std::string TestPNG(int width, int height);

 private:
  FakeEscl() = default;
  void Serve();
  void Converse(std::unique_ptr<net::Stream> conn);
  // What the plan says for a request, read as the request is recorded, so
  // that a test which sees it recorded and changes the plan changes only
  // what later requests get.
  struct Planned {
    std::optional<EsclPage> page;  // a NextDocument's answer, or scripted capabilities
    int job_status = 0;            // a new job's
    std::string job_location;
  };
  // Under mu_.
  Planned PlanFor(const EsclRequest& req);
  // *keep_open: the answer was a keep_open page.
  bool Answer(net::Stream& conn, const EsclRequest& req, const Planned& planned, bool* keep_open);
  bool SendPage(net::Stream& conn, const EsclPage& page);

  Config config_;
  ScriptedListener listener_;
  std::thread accept_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<EsclRequest> requests_;
  EsclJob plan_;
  std::optional<EsclPage> capabilities_;
  size_t next_page_ = 0;
  int jobs_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace zivudez::peers
