// A response writer that records the answer in memory, for testing handlers
// without a server.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace zivudez::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  base::Status Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return base::Ok();
  }
  base::Status Flush() override {
    WriteHeader(200);
    return base::Ok();
  }

  // The status sent (200 when the handler only wrote), 0 when nothing was.
  int status() const { return status_; }
  // The header as it stood when the status was sent.
  const Header& sent_header() const { return sent_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace zivudez::http
