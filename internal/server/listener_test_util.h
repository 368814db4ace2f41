// The flood check of the daemon's listeners: a server with the settings a
// listener serves with, holding thousands of connections that wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/server.h"
#include "platform/net/stream.h"

namespace zivudez::server {

inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Serves `settings` on `listener`, opens `count` connections with `dial`
// that wait (every other one halfway through a request head), then sends
// `request` on a fresh one and returns the whole answer. Fails the test
// unless every waiting connection is held, the answer comes while they
// still are, and the process gained no thread per connection. Their head
// deadline is put past the test's patience: a loaded machine dialing
// thousands must not see the first cut before the last is made, and the
// answer must not come from their being cut.
inline std::string AnswerBesideWaitingConnections(http::ServerSettings settings,
                                                  std::unique_ptr<http::Listener> listener,
                                                  const std::function<base::Result<std::unique_ptr<net::Stream>>()>& dial,
                                                  int count, const std::string& request) {
  settings.read_header_timeout = std::chrono::minutes(5);
  http::Server server(std::move(settings));
  std::jthread serving([&, l = std::move(listener)]() mutable { (void)server.Serve(std::move(l)); });
  const size_t threads_before = ThreadCount();
  std::vector<std::unique_ptr<net::Stream>> waiting;
  for (int i = 0; i < count; ++i) {
    auto c = dial();
    EXPECT_TRUE(c) << i << ": " << c.error().message();
    if (!c) break;
    if (i % 2 == 1) {
      EXPECT_TRUE((*c)->WriteAll("POST /submit?printer=x HTTP/1.1\r\nHo"));
    }
    waiting.push_back(std::move(*c));
  }
  const auto until = base::Clock::now() + std::chrono::seconds(60);
  while (server.ActiveConnections() < waiting.size() && base::Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.ActiveConnections(), static_cast<size_t>(count));

  std::string answer;
  const auto start = base::Clock::now();
  auto fresh = dial();
  EXPECT_TRUE(fresh);
  if (fresh) {
    (*fresh)->SetDeadline(base::Clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE((*fresh)->WriteAll(request));
    char buf[4096];
    while (true) {
      auto n = (*fresh)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      answer.append(buf, *n);
    }
  }
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(60));
  EXPECT_GE(server.ActiveConnections(), static_cast<size_t>(count)) << "waiting connections were cut to answer";
  EXPECT_LE(ThreadCount(), threads_before + 16);
  server.Close();
  return answer;
}

}  // namespace zivudez::server
