#include "platform/base/log.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zivudez::base::log {
namespace {

using namespace std::chrono_literals;

class Lines {
 public:
  Lines() {
    SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { SetSink(nullptr); }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The number in "repeats=<n>" of a line, 0 without one.
int64_t Repeats(const std::string& line) {
  const size_t at = line.find(" repeats=");
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + 9));
}

// Eight threads meeting the same two causes a thousand times each within
// the interval: one line per cause, naming it.
TEST(Throttle, OneLinePerCauseWithinTheInterval) {
  Lines lines;
  Throttle throttle(Level::kError, "job intake failed", 1h);
  const base::Error full = base::Error::New("database or disk is full", base::Kind::kNone, 13);
  const base::Error gone = base::Error::New("spool directory gone");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) throttle.Log(i % 2 ? full : gone, {{"printer", "p1"}});
    });
  threads.clear();
  const std::vector<std::string> got = lines.Get();
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& line : got) {
    EXPECT_NE(line.find("level=ERROR msg=\"job intake failed\" printer=p1 error="), std::string::npos) << line;
    EXPECT_EQ(Repeats(line), 0) << line;
  }
}

// Past the interval the next line counts the repeats left out: every call
// is a line or counted in one, however the calls fall against the clock.
TEST(Throttle, TheNextLineCountsTheRepeats) {
  Lines lines;
  Throttle throttle(Level::kWarn, "checkpoint failed", 50ms);
  const base::Error full = base::Error::New("disk I/O error: (28) write(/data/queue.db) - No space left on device");
  for (int i = 0; i < 500; ++i) throttle.Log(full);
  const auto after = std::chrono::steady_clock::now() + 60ms;
  while (std::chrono::steady_clock::now() < after) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(throttle.Log(full));
  const std::vector<std::string> got = lines.Get();
  ASSERT_GE(got.size(), 2u);
  int64_t counted = 0;
  for (const std::string& line : got) {
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    counted += 1 + Repeats(line);
  }
  EXPECT_EQ(counted, 501);
  EXPECT_GT(Repeats(got.back()), 0) << got.back();
}

}  // namespace
}  // namespace zivudez::base::log
