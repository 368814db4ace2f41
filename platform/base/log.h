// Structured logging: one line per record on standard error,
//   time=2026-12-15T06:09:40.123Z level=INFO msg="Zivudez listening" address=127.0.0.1:8631
// Values are quoted when they hold spaces, quotes, '=', control bytes or
// nothing at all. Secrets are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace zivudez::base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
  Attr(std::string k, N v) : key(std::move(k)), value(std::to_string(v)) {}
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

// Runs `body` at the top of a worker, loop or task: an exception that
// escapes it is logged as an error record `msg` with the exception's text
// and goes no further. False when one did.
bool Contained(std::string_view msg, const std::function<void()>& body) noexcept;

// A failure that can repeat many times a second (every intake on a full
// disk, say), logged as record `msg` with its cause under "error": the
// first of each cause at once, its repeats in the next `every` only
// counted, and the first after that logged with "repeats", the number left
// out since the cause's last line. A cause is the error's code, or its
// text when it has none. One per kind of failure, shared by its callers.
class Throttle {
 public:
  explicit Throttle(Level level, std::string msg, std::chrono::steady_clock::duration every = std::chrono::minutes(1))
      : level_(level), msg_(std::move(msg)), every_(every) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;
  // True when it logged a line.
  bool Log(const base::Error& cause, std::initializer_list<Attr> attrs = {});

 private:
  struct Seen {
    std::chrono::steady_clock::time_point logged;
    int64_t repeats = 0;
  };
  const Level level_;
  const std::string msg_;
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  std::map<std::string, Seen> causes_;
};

// The line Log writes for a record (without the trailing newline).
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

// Records below `level` are dropped (default: info).
void SetLevel(Level level);
// Replace where lines go (tests); nullptr restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace zivudez::base::log
