#include "platform/net/attempts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace zivudez::net {

namespace {

// The IPv6 form of `host` without its zone; nothing for IPv4 and for text
// that is no address.
std::optional<in6_addr> IPv6Of(std::string_view host) {
  const std::string address(host.substr(0, host.find('%')));
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  return v6;
}

std::string Text(const in6_addr& v6) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return "";
  return text;
}

}  // namespace

std::string ClientAddress(std::string_view host) {
  std::optional<in6_addr> v6 = IPv6Of(host);
  if (!v6) return std::string(host);
  if (IN6_IS_ADDR_V4MAPPED(&*v6)) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6->s6_addr[12], text, sizeof text) != nullptr) return text;
    return std::string(host);
  }
  return Text(*v6);
}

std::string ClientNetwork(std::string_view host) {
  std::optional<in6_addr> v6 = IPv6Of(host);
  if (!v6 || IN6_IS_ADDR_V4MAPPED(&*v6)) return "";
  std::fill(std::begin(v6->s6_addr) + 8, std::end(v6->s6_addr), 0);
  return Text(*v6) + "/64";
}

void AttemptLimiter::set_clock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void AttemptLimiter::Forget(std::map<std::string, Window>::iterator it) {
  (it->second.locked ? locked_ : open_).erase({it->second.start, it->first});
  windows_.erase(it);
}

bool AttemptLimiter::Count(const std::string& key, int64_t limit, Window& spill, Time now) {
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= limits_.keys) {
      if (open_.empty()) {
        if (spill.count == 0 || Expired(spill, now)) spill = Window{now, 0, false};
        return ++spill.count <= limit;
      }
      Forget(windows_.find(open_.begin()->second));
    }
    it = windows_.emplace(key, Window{now, 0, false}).first;
    open_.emplace(now, key);
  }
  Window& w = it->second;
  ++w.count;
  if (!w.locked && w.count >= limit) {
    open_.erase({w.start, key});
    locked_.emplace(w.start, key);
    w.locked = true;
  }
  return w.count <= limit;
}

bool AttemptLimiter::Allow(std::string_view host) {
  const std::string address = ClientAddress(host);
  const std::string network = ClientNetwork(host);
  std::lock_guard lock(mu_);
  const Time now = clock_();
  // Both sets are ordered by start, so the windows that have ended lead them.
  for (auto* by_start : {&open_, &locked_}) {
    while (!by_start->empty() && now - by_start->begin()->first > limits_.window) {
      Forget(windows_.find(by_start->begin()->second));
    }
  }
  bool allowed = Count(address, limits_.per_address, address_spill_, now);
  if (!network.empty()) allowed = Count(network, limits_.per_network, network_spill_, now) && allowed;
  return allowed;
}

}  // namespace zivudez::net
