// Pushed documents vetted by a private clamd through the antivirus service.
#include <gtest/gtest.h>

#include "internal/antivirus/antivirus.h"
#include "internal/queue/store.h"
#include "internal/scanning/scanning.h"
#include "tests/peers/clamd.h"

namespace zivudez::scanning {
namespace {

// Both documents share the same PDF frame and differ only in their comment line, so the refusal of
// the second comes from the scanner's verdict and not from the type check.
TEST(ScanStorePeerTest, ClamdRefusesTheMarkerDocument) {
  std::unique_ptr<peers::Clamd> clamd;
  ZIVUDEZ_REQUIRE_CLAMD(clamd, {.stream_max_length = "100M"});
  peers::TempDir dir;
  const base::Context ctx = base::Background();
  auto jobs = queue::OpenDatabase(dir.File("data"), "");
  ASSERT_TRUE(jobs) << jobs.error().message();
  auto av = antivirus::New(jobs->get(), 2);
  ASSERT_TRUE(av->Configure(ctx, antivirus::Config{true, "clamav", "unix://" + clamd->socket_path()}));
  auto scans = OpenDatabase(dir.File("data/scans"), "");
  ASSERT_TRUE(scans) << scans.error().message();
  // The adapter holds a bare pointer to the antivirus service and the store holds one to the
  // adapter, so both must live through the last ReceiveFor.
  ValidatorOf<antivirus::Service> validator(av.get());
  (*scans)->Validator = &validator;
  auto device = (*scans)->AddReceiver(ctx, "МФУ");
  ASSERT_TRUE(device);

  const std::string clean = "%PDF-1.4\n% a harmless scan\n%%EOF\n";
  const std::string marked = std::string("%PDF-1.4\n% ") + peers::kClamdMarker + "\n%%EOF\n";
  // No hook is passed, so the completeness check is skipped; the antivirus check runs either way.
  auto ok = (*scans)->ReceiveFor(ctx, device->id, "clean.pdf", "", queue::StringReader(clean));
  EXPECT_TRUE(ok) << ok.error().message();
  auto refused = (*scans)->ReceiveFor(ctx, device->id, "marked.pdf", "", queue::StringReader(marked));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "antivirus blocked document: malware detected");
  auto listed = (*scans)->Jobs(ctx);
  ASSERT_TRUE(listed);
  // Only the first document is listed: the refusal came before the rename and the insert.
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*scans)->Close());
  EXPECT_TRUE((*jobs)->Close());
}

}  // namespace
}  // namespace zivudez::scanning
