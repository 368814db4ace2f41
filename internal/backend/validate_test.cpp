/*
 * Runs a table of printers through Validate and compares each result with the exact error text, or
 * expects success where that text is empty. Make supplies one valid format by default, so a row
 * needs to state only what it tests. Validate stops at the first broken rule, so a row must
 * satisfy everything checked before the rule it aims at.
 */
#include <gtest/gtest.h>

#include "internal/backend/backend.h"

namespace zivudez::backend {
namespace {

queue::Printer Make(std::string name, std::string uri, std::vector<std::string> formats = {"application/pdf"}) {
  queue::Printer p;
  p.name = std::move(name);
  p.uri = std::move(uri);
  p.formats = std::move(formats);
  return p;
}

TEST(Validate, Table) {
  // The texts are written out again here, so a changed wording in Validate makes the test fail.
  const std::string kName = "printer name must contain 1–128 bytes";
  const std::string kParts = "URI requires host, without credentials, query or fragment";
  const std::string kScheme = "supported URI schemes: socket, ipp, ipps, smb";
  const std::string kSocket = "socket URI must be socket://host:port";
  const std::string kPort = "invalid socket port";
  const std::string kSMB = "SMB URI must be smb://host/share; use letters, digits, dots, underscores or hyphens";
  const std::string kFormats = "specify the document formats accepted by this printer";
  // The letter takes two bytes in UTF-8. 43 of them make 86 bytes and pass, while 65 make 130 and
  // exceed the limit of 128, which shows that bytes are counted and not characters.
  std::string cyr43, cyr65;
  for (int i = 0; i < 43; ++i) cyr43 += "ж";
  for (int i = 0; i < 65; ++i) cyr65 += "ж";
  // Limits are tried from both sides, such as 128 and 129 bytes or 16 and 17 formats. The name
  // with outer spaces is 1 + 126 + 1 = 128 bytes. "%71" is an escaped "q", refused for the way it
  // is written, and a bare "?" passes because the query is empty.
  const struct {
    queue::Printer printer;
    std::string error;  // empty: valid
  } cases[] = {
      {Make(std::string(128, 'n'), "ipp://prn1/ipp"), ""},
      {Make(std::string(129, 'n'), "ipp://prn1/ipp"), kName},
      {Make("   ", "ipp://prn1/ipp"), kName},
      {Make(" " + std::string(126, 'n') + " ", "ipp://prn1/ipp"), ""},
      {Make(cyr43, "ipp://prn1/ipp"), ""},
      {Make(cyr65, "ipp://prn1/ipp"), kName},
      {Make("p", "ipp://prn1/"), ""},
      {Make("p", "ipp://prn1"), "IPP URI requires printer path"},
      {Make("p", "IPP://prn1/ipp"), kScheme},
      {Make("p", "http://prn1/ipp"), kScheme},
      {Make("p", "ipps://[2001:db8::5]/ipp"), ""},
      {Make("p", "ipp://prn1:8631/ipp/print"), ""},
      {Make("p", "socket://10.0.0.5:9100"), ""},
      {Make("p", "socket://10.0.0.5:09100"), ""},
      {Make("p", "socket://10.0.0.5"), kSocket},
      {Make("p", "socket://10.0.0.5:9100/x"), kSocket},
      {Make("p", "socket://10.0.0.5:0"), kPort},
      {Make("p", "socket://10.0.0.5:65536"), kPort},
      {Make("p", "smb://srv/print$"), ""},
      {Make("p", "smb://srv:445/q"), kSMB},
      {Make("p", "smb://srv/q/"), kSMB},
      {Make("p", "smb://srv/a/b"), kSMB},
      {Make("p", "smb://srv/%71"), kSMB},
      {Make("p", "smb://_srv/q"), kSMB},
      {Make("p", "smb://srv/"), kSMB},
      {Make("p", "ipp://user:pw@prn1/ipp"), kParts},
      {Make("p", "ipp://user@prn1/ipp"), kParts},
      {Make("p", "ipp://prn1/ipp?x=1"), kParts},
      {Make("p", "ipp://prn1/ipp#f"), kParts},
      {Make("p", "ipp://prn1/ipp?"), ""},
      {Make("p", "ipp:///ipp"), kParts},
      {Make("p", "ipp://prn1/ipp", {}), kFormats},
      {Make("p", "ipp://prn1/ipp", std::vector<std::string>(17, "application/pdf")), kFormats},
      {Make("p", "ipp://prn1/ipp", std::vector<std::string>(16, "image/png")), ""},
      {Make("p", "ipp://prn1/ipp", {"application/pdf", "Application/PDF"}), "unsupported document format \"Application/PDF\""},
      {Make("p", "ipp://prn1/ipp", {"text/plain\n"}), "unsupported document format \"text/plain\\n\""},
  };
  for (const auto& c : cases) {
    base::Status st = Validate(c.printer);
    // Ten bytes are enough to recognise a name and hold five whole two-byte letters.
    std::string label = c.printer.name.substr(0, 10) + " " + c.printer.uri;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << label << ": " << st.error().message();
    } else {
      // Must be an ASSERT, because the next line reads the error of a failed status.
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().message(), c.error) << label;
    }
  }
}

}  // namespace
}  // namespace zivudez::backend
