// Attempts of clients counted in windows, for the services that check a
// credential: each client has an allowance per window, and an IPv6 client
// also shares a larger one with its /64 network, so that one host cannot
// guess for a whole site's addresses and one site is not one client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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
    size_t keys = 0;            // windows tracked at once
    int64_t per_address = 0;    // attempts of one client in a window
    int64_t per_network = 0;    // attempts of one IPv6 /64 in a window
    std::chrono::seconds window{0};  // from a window's first attempt
  };

  explicit AttemptLimiter(Limits limits) : limits_(limits) {}

  // Counts one attempt of the client `host` (ClientAddress's input) and
  // says whether it may proceed: while both its own count and that of its
  // /64 stay within their allowances. Every call counts.
  //
  // A window that has spent its allowance is kept until it ends. A
  // newcomer finding the table full takes the place of the oldest window
  // that still has attempts left; when none has, it is counted in an
  // overflow window of its kind, shared by all such newcomers and limited
  // like any other, so that no crowd of addresses frees a locked client
  // and none is refused for the table's size.
  bool Allow(std::string_view host);
  void set_clock(Clock clock);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Window {
    Time start;
    int64_t count = 0;
    bool locked = false;  // its allowance spent: kept to its end
  };
  // Counts one attempt on `key`'s window (or the overflow window `spill`)
  // and says whether it stays within `limit`. Under mu_.
  bool Count(const std::string& key, int64_t limit, Window& spill, Time now);
  bool Expired(const Window& w, Time now) const { return now - w.start > limits_.window; }
  void Forget(std::map<std::string, Window>::iterator it);

  const Limits limits_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;
  // The windows by their start, those with attempts left apart from the
  // locked ones, so that the oldest of each is at hand.
  std::set<std::pair<Time, std::string>> open_;
  std::set<std::pair<Time, std::string>> locked_;
  Window address_spill_;
  Window network_spill_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace zivudez::net
