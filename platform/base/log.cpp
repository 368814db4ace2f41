/*
 * Turns records into single lines of key=value text and delivers each to the installed sink or to
 * standard error. The level is tested first and the line is built before g_mu is taken, so the
 * lock covers delivery alone and keeps lines of different threads from mixing. Throttle decides
 * under its own mutex whether a cause is due, then uses the same path.
 */
#include "platform/base/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/base/strings.h"
#include "platform/base/timefmt.h"

namespace zivudez::base::log {

namespace {

std::atomic<Level> g_level{Level::kInfo};
std::mutex g_mu;
// Built on first use, so it exists even if another file logs during static initialization. Hold
// g_mu while touching it.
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

// A template so that the initializer list of a plain call and the vector Throttle builds share one
// formatter.
template <class Attrs>
std::string FormatAttrs(std::string_view time, Level level, std::string_view msg, const Attrs& attrs) {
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

template <class Attrs>
void LogAttrs(Level level, std::string_view msg, const Attrs& attrs) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  std::string line = FormatAttrs(FormatLogTime(std::chrono::system_clock::now()), level, msg, attrs);
  // The sink runs with g_mu held and the mutex is not recursive, so a sink must neither log nor
  // call SetSink.
  std::lock_guard lock(g_mu);
  if (Sink()) {
    Sink()(line);
    return;
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop goes on from where it stopped. A failed
  // write gives up the rest.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  return FormatAttrs(time, level, msg, attrs);
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) { LogAttrs(level, msg, attrs); }

bool Throttle::Log(const base::Error& cause, std::initializer_list<Attr> attrs) {
  // Causes beyond these are rare enough to start the count again.
  constexpr size_t kMaxCauses = 64;
  // Errors with the same nonzero code share one entry even when their texts differ.
  const std::string key = cause.code() != 0 ? "code " + std::to_string(cause.code()) : cause.message();
  const auto now = std::chrono::steady_clock::now();
  int64_t repeats = 0;
  {
    std::lock_guard lock(mu_);
    auto found = causes_.find(key);
    // A repeat leaves the logged time alone, so a steady stream still yields a line once the
    // interval has passed since the last one.
    if (found != causes_.end() && now - found->second.logged < every_) {
      ++found->second.repeats;
      return false;
    }
    if (found == causes_.end()) {
      if (causes_.size() >= kMaxCauses) causes_.clear();
      found = causes_.emplace(key, Seen{}).first;
    }
    // Read before the entry is reset: after one line and 499 counted repeats, the next line
    // carries repeats=499.
    repeats = found->second.repeats;
    found->second = Seen{now, 0};
  }
  std::vector<Attr> all(attrs);
  all.emplace_back("error", cause);
  if (repeats > 0) all.emplace_back("repeats", repeats);
  // Called after mu_ is released, so slow output does not hold up callers that only count.
  LogAttrs(level_, msg_, all);
  return true;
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
    // Building the record can itself throw, and an exception leaving this noexcept function would
    // end the process.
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
