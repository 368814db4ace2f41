// Attempts of clients counted in windows, for the services that check a
// credential: each client has an allowance of attempts per window, and an
// IPv6 client also shares an allowance of failed checks with its /64
// network, so that one host cannot guess for a whole site's addresses while
// the site's hosts that sign in never spend each other's attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zivudez::net {

// The key of a client's own count: the address without its zone, an IPv4
// address mapped into IPv6 written as the IPv4 address; any text that is no
// address (a Unix user id, say) is its own key.
std::string ClientAddress(std::string_view host);
// The /64 network of an IPv6 address ("2001:db8:1:2::/64", zone dropped);
// "" for IPv4 (mapped ones too) and for text that is no address.
std::string ClientNetwork(std::string_view host);

class AttemptLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    size_t keys = 0;            // windows tracked at once, in each of the two tables
    int64_t per_address = 0;    // attempts of one client in a window
    int64_t per_network = 0;    // failed checks of one IPv6 /64 in a window
    std::chrono::seconds window{0};  // from a window's first attempt
  };

  explicit AttemptLimiter(Limits limits);
  ~AttemptLimiter();

  // Counts one attempt of the client `host` (ClientAddress's input) and
  // says whether it may proceed: while its own count stays within its
  // allowance (every call counts) and, for IPv6, its /64 has not spent its
  // allowance of failed checks.
  bool Allow(std::string_view host);
  // Tells that the check `host` was allowed to make has failed: counted
  // against its /64's allowance. Nothing for IPv4 and other keys, whose
  // own count already holds every attempt.
  void Failed(std::string_view host);
  void set_clock(Clock clock);
  // The windows of both tables, for tests.
  size_t Windows();

  // How a table stays bounded. Every window, once opened, has attempts
  // spent, and none is given up while it runs. When a newcomer finds
  // `keys` windows, the windows of the network holding the most (an IPv4
  // /24, /16, /8 or all of IPv4; an IPv6 /64, /48, /32 or all of IPv6; or
  // all other keys) are folded into one window for that network, which
  // keeps the highest count and the latest start of those it replaces and
  // counts every address of the network that has no window of its own.
  // The network chosen is the largest at the top, then, level by level,
  // the part of it holding more than half of its windows, so a flood pays
  // for itself down to the network it comes from, and a client elsewhere
  // keeps a window of its own. An IPv6 /64 folded so (one host can use
  // any of its addresses) is limited by its allowance of failed checks
  // alone: a host flooding the table from an office's /64 spends no
  // attempt of the colleagues who sign in. Each table thus holds at most `keys`
  // windows; a window with its indexes takes about 400 bytes, so the
  // limiter of 4,096 keys stays near 3.5 MiB.
  class Table;

 private:
  const Limits limits_;
  std::mutex mu_;
  std::unique_ptr<Table> addresses_;  // every attempt, per client
  std::unique_ptr<Table> networks_;   // failed checks, per IPv6 /64
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace zivudez::net
