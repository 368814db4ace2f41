#include "platform/base/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "platform/base/strings.h"
#include "platform/base/timefmt.h"

namespace zivudez::base::log {

namespace {

std::atomic<Level> g_level{Level::kInfo};
std::mutex g_mu;
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F || c >= 0x80) return true;
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v))
    out += Quote(v);
  else
    out.append(v);
}

}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96);
  line.append("time=").append(time);
  line.append(" level=").append(LevelName(level));
  line.append(" msg=");
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    AppendValue(line, a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  }
  return line;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  std::string line = FormatRecord(FormatLogTime(std::chrono::system_clock::now()), level, msg, attrs);
  std::lock_guard lock(g_mu);
  if (Sink()) {
    Sink()(line);
    return;
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLevel(Level level) { g_level.store(level); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  Sink() = std::move(sink);
}

bool Contained(std::string_view msg, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    try {
      Error(msg, {{"error", std::string_view(e.what())}});
    } catch (...) {
    }
  } catch (...) {
    try {
      Error(msg, {{"error", "unknown exception"}});
    } catch (...) {
    }
  }
  return false;
}

}  // namespace zivudez::base::log
