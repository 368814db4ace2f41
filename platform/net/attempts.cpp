#include "platform/net/attempts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <vector>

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

using Time = std::chrono::steady_clock::time_point;

enum Family : uint8_t { kOther, kV4, kV6 };

// A client or a network of clients: an address family, a prefix length and
// the address masked to it, or for other keys the text (length 1 for a key
// of its own, 0 for all of them). Ordered so that the windows of one level
// within one network lie together.
struct Key {
  Family family = kOther;
  uint8_t bits = 0;
  std::array<uint8_t, 16> address{};
  std::string text;
  auto operator<=>(const Key&) const = default;
};

// The levels of each family, finest first: a client, then the networks its
// windows fold into.
std::vector<uint8_t> Levels(Family family) {
  switch (family) {
    case kV4: return {32, 24, 16, 8, 0};
    case kV6: return {128, 64, 48, 32, 0};
    case kOther: break;
  }
  return {1, 0};
}

Key Masked(const Key& key, uint8_t bits) {
  Key out{key.family, bits, {}, key.family == kOther && bits > 0 ? key.text : ""};
  for (size_t i = 0; i < out.address.size() && i * 8 < bits; ++i) {
    const int keep = std::min(8, bits - static_cast<int>(i) * 8);
    out.address[i] = key.address[i] & static_cast<uint8_t>(0xff00 >> keep);
  }
  return out;
}

bool Within(const Key& key, const Key& network) {
  return key.family == network.family && key.bits > network.bits && Masked(key, network.bits) == network;
}

// The key of the client `host`, as ClientAddress spells it.
Key AddressKey(std::string_view host) {
  Key key;
  if (std::optional<in6_addr> v6 = IPv6Of(host)) {
    if (IN6_IS_ADDR_V4MAPPED(&*v6)) {
      key.family = kV4;
      key.bits = 32;
      std::copy_n(&v6->s6_addr[12], 4, key.address.begin());
    } else {
      key.family = kV6;
      key.bits = 128;
      std::copy_n(v6->s6_addr, 16, key.address.begin());
    }
    return key;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    key.family = kV4;
    key.bits = 32;
    std::copy_n(reinterpret_cast<const uint8_t*>(&v4.s_addr), 4, key.address.begin());
    return key;
  }
  key.bits = 1;
  key.text = host;
  return key;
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

// Windows by key, bounded by folding (see the header). Under the
// limiter's lock.
class AttemptLimiter::Table {
 public:
  struct Window {
    Time start;
    int64_t count = 0;
    // The folded windows of one IPv6 /64: its hosts are told apart no
    // more, and the /64's allowance of failed checks alone limits them.
    bool whole_network = false;
  };

  Table(size_t keys, std::chrono::seconds window) : keys_(std::max<size_t>(keys, 8)), window_(window) {}

  // The window that counts `client`: its own, or its network's once the
  // network's windows were folded; null when it has none.
  Window* Find(const Key& client) {
    for (uint8_t bits : Levels(client.family)) {
      if (bits > client.bits) continue;
      if (auto it = windows_.find(Masked(client, bits)); it != windows_.end()) return &it->second;
    }
    return nullptr;
  }

  // The window that counts `client`, opened at `now` if it has none.
  Window& Open(const Key& client, Time now) {
    if (Window* w = Find(client)) return *w;
    while (windows_.size() >= keys_) Fold(Crowded());
    // The fold may have been of the client's own network.
    if (Window* w = Find(client)) return *w;
    return Insert(client, Window{now, 0});
  }

  size_t size() const { return windows_.size(); }

  // Gives up the windows that have run their time.
  void Expire(Time now) {
    while (!by_start_.empty() && now - by_start_.begin()->first > window_) Erase(windows_.find(by_start_.begin()->second));
  }

 private:
  // The networks a window of `key` is counted in: the coarser levels.
  template <class F>
  void ForEachNetwork(const Key& key, F&& f) {
    for (uint8_t bits : Levels(key.family))
      if (bits < key.bits) f(Masked(key, bits));
  }

  Window& Insert(const Key& key, Window w) {
    auto it = windows_.emplace(key, w).first;
    by_start_.emplace(w.start, key);
    ForEachNetwork(key, [&](const Key& network) { ++networks_[network]; });
    return it->second;
  }

  void Erase(std::map<Key, Window>::iterator it) {
    by_start_.erase({it->second.start, it->first});
    ForEachNetwork(it->first, [&](const Key& network) {
      auto n = networks_.find(network);
      if (--n->second == 0) networks_.erase(n);
    });
    windows_.erase(it);
  }

  size_t Held(const Key& network) const {
    auto it = networks_.find(network);
    return it == networks_.end() ? 0 : it->second;
  }

  // The network to fold: the family holding the most windows, then, while
  // one part of it at the next level holds more than half of its windows,
  // that part.
  Key Crowded() const {
    Key best;
    size_t held = 0;
    for (Family family : {kOther, kV4, kV6}) {
      Key top{family, 0, {}, ""};
      if (size_t n = Held(top); n > held) best = top, held = n;
    }
    const std::vector<uint8_t> levels = Levels(best.family);
    for (auto level = std::find(levels.rbegin(), levels.rend(), best.bits); ++level != levels.rend();) {
      Key part;
      size_t most = 0;
      for (auto it = networks_.lower_bound(Key{best.family, *level, best.address, ""});
           it != networks_.end() && Within(it->first, best) && it->first.bits == *level; ++it) {
        if (it->second > most) part = it->first, most = it->second;
      }
      if (most < 2 || most * 2 <= held) break;
      best = part;
      held = most;
    }
    return best;
  }

  // Replaces the windows within `network` by one window of the network.
  void Fold(const Key& network) {
    Window folded{Time::min(), 0, network.family == kV6 && network.bits == 64};
    std::vector<std::map<Key, Window>::iterator> inside;
    for (uint8_t bits : Levels(network.family)) {
      if (bits <= network.bits) continue;
      for (auto it = windows_.lower_bound(Key{network.family, bits, network.address, ""});
           it != windows_.end() && it->first.bits == bits && Within(it->first, network); ++it) {
        folded.start = std::max(folded.start, it->second.start);
        folded.count = std::max(folded.count, it->second.count);
        inside.push_back(it);
      }
    }
    for (auto it : inside) Erase(it);
    Insert(network, folded);
  }

  const size_t keys_;
  const std::chrono::seconds window_;
  std::map<Key, Window> windows_;
  // The windows by their start, so that those that have ended lead.
  std::set<std::pair<Time, Key>> by_start_;
  // How many windows each network holds, at every level above its clients.
  std::map<Key, size_t> networks_;
};

AttemptLimiter::AttemptLimiter(Limits limits)
    : limits_(limits),
      addresses_(std::make_unique<Table>(limits.keys, limits.window)),
      networks_(std::make_unique<Table>(limits.keys, limits.window)) {}

AttemptLimiter::~AttemptLimiter() = default;

void AttemptLimiter::set_clock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

size_t AttemptLimiter::Windows() {
  std::lock_guard lock(mu_);
  return addresses_->size() + networks_->size();
}

namespace {

// The /64 whose failed checks count for `host`; nothing unless IPv6.
std::optional<Key> NetworkKey(std::string_view host) {
  Key key = AddressKey(host);
  if (key.family != kV6) return std::nullopt;
  return Masked(key, 64);
}

}  // namespace

bool AttemptLimiter::Allow(std::string_view host) {
  const Key client = AddressKey(host);
  const std::optional<Key> network = NetworkKey(host);
  std::lock_guard lock(mu_);
  const Time now = clock_();
  addresses_->Expire(now);
  networks_->Expire(now);
  Table::Window& own = addresses_->Open(client, now);
  bool allowed = own.whole_network || ++own.count <= limits_.per_address;
  if (network) {
    const Table::Window* failures = networks_->Find(*network);
    if (failures != nullptr && failures->count >= limits_.per_network) allowed = false;
  }
  return allowed;
}

void AttemptLimiter::Failed(std::string_view host) {
  const std::optional<Key> network = NetworkKey(host);
  if (!network) return;
  std::lock_guard lock(mu_);
  const Time now = clock_();
  networks_->Expire(now);
  ++networks_->Open(*network, now).count;
}

}  // namespace zivudez::net
