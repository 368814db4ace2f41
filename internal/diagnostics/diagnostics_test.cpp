/*
 * Checks the report's status rule, the classifier and the texts of error steps. The classifier is
 * driven by errors built by hand, so no network or device is needed.
 */
#include "internal/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include "platform/base/context.h"

namespace zivudez::diagnostics {
namespace {

using base::Error;
using base::Kind;

TEST(Report, StatusOnlyRises) {
  Report r = New();
  // A report without steps must still encode them as an empty array, so that a reader of the JSON
  // can iterate it without a check.
  EXPECT_NE(base::EncodeJSON(r.ToJSON()).find("\"steps\":[]"), std::string::npos);
  base::Json empty = r.ToJSON();
  EXPECT_EQ(empty["status"], "ok");
  EXPECT_TRUE(empty["steps"].is_array());
  EXPECT_TRUE(empty["steps"].empty());
  EXPECT_TRUE(base::ParseTime(empty["checked_at"].get<std::string>()));

  // The steps go into one report in turn, so each wanted status depends on all the steps before
  // it: "ok" after "warning" still leaves "warning".
  const struct {
    const char* step;
    const char* want;
  } sequence[] = {{"ok", "ok"}, {"warning", "warning"}, {"ok", "warning"}, {"error", "error"}, {"warning", "error"}, {"ok", "error"}};
  for (const auto& s : sequence) {
    r.Add(Step{"smb_test", s.step, "m", ""});
    EXPECT_EQ(r.status, s.want) << "after a " << s.step << " step";
  }
  base::Json step = r.ToJSON()["steps"][0];
  EXPECT_FALSE(step.contains("hint")) << "an empty hint is left out";
}

TEST(Report, ClassifierTable) {
  auto [canceled_ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the table is built, since the table takes the context's error from Err().
  cancel();
  // Two cases are about more than one kind or layer: the wrapped 404 must be found through its
  // wrapper, and the lookup failure that is also a timeout must come out as "dns".
  const struct {
    Error err;
    const char* kind;
  } cases[] = {
      {HTTPStatus(401), "access"},
      {HTTPStatus(403), "access"},
      {Error::Wrap("probe", HTTPStatus(404)), "path"},
      {HTTPStatus(503), "unavailable"},
      {HTTPStatus(500), "http_status"},
      {canceled_ctx.Err(), "canceled"},
      {Error::Wrap("dial", Error::New("lookup x: no such host", Kind::kDNS).WithKind(Kind::kTimeout)), "dns"},
      {Error::New("x509: unknown authority", Kind::kTLSCA), "tls_ca"},
      {Error::New("x509: name", Kind::kTLSName), "tls_name"},
      {Error::New("x509: expired", Kind::kTLSCertificate), "tls_certificate"},
      {Error::New("verify", Kind::kTLSVerify), "tls_verify"},
      {Error::New("connect: Connection refused", Kind::kRefused), "refused"},
      {base::ErrDeadlineExceeded, "timeout"},
      {Error::Wrap("read", Error::New("i/o timeout", Kind::kTimeout)), "timeout"},
      {Error::New("unexpected EOF"), "protocol"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.kind) << c.err.message();
  EXPECT_EQ(HTTPStatus(404).message(), "HTTP 404");
}

TEST(Report, ErrorStepCarriesKindTexts) {
  Report r = New();
  // A warning comes first, so the final "error" shows that Report::Error raises the status as Add
  // does.
  r.Add(Step{"smb_address", "warning", "w", ""});
  r.Error("smb_connect", Error::New("connect: Connection refused", Kind::kRefused));
  r.Error("monitor_ipp", HTTPStatus(403));
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.steps[1].code, "smb_connect_refused");
  EXPECT_EQ(r.steps[1].status, "error");
  EXPECT_EQ(r.steps[1].message, "Сервер отклонил TCP-соединение.");
  EXPECT_EQ(r.steps[1].hint, "Проверьте порт, запуск службы и межсетевой экран.");
  // The 403 is folded into "access"; the number itself does not appear in the code.
  EXPECT_EQ(r.steps[2].code, "monitor_ipp_access");
  EXPECT_EQ(r.steps[2].message.find("connect"), std::string::npos) << "the error's own text is not kept";
}

}  // namespace
}  // namespace zivudez::diagnostics
