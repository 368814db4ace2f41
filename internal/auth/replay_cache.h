// The authenticators a Kerberos acceptor has taken, each remembered for as
// long as its time could still pass the acceptor's clock check, so that the
// same authenticator is never taken twice.
//
// The cache holds a fixed number of entries. Once it is full, expired
// entries go first; then only the client holding the most entries is
// refused, and a newcomer takes the place of that client's oldest entry.
// One client sending authenticators as fast as it can thus locks out
// itself alone. An entry given up that way belongs to the client that is
// refused while the cache stays full.
//
// Every call is O(log n). Not safe for concurrent use: the acceptor calls
// it under its verification lock.
//
//   ReplayCache seen(65536);
//   if (!seen.Admit(digest_of_authenticator, "bob@ZIVTEST.LAN", now, now + 241)) refuse();
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace zivudez::auth {

class ReplayCache {
 public:
  explicit ReplayCache(size_t capacity) : capacity_(capacity) {}
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // Records the authenticator `tag` of `client` until `forget_after`
  // (seconds on the caller's clock; forgotten once `now` passes it).
  // False, recording nothing, when `tag` is remembered already or when the
  // cache is full and `client` holds as many entries as anyone.
  bool Admit(const std::string& tag, const std::string& client, int64_t now, int64_t forget_after);

  size_t size() const { return seen_.size(); }
  // How many entries `client` holds.
  size_t Held(const std::string& client) const;

 private:
  struct Entry {
    int64_t forget_after = 0;
    const std::string* client = nullptr;  // the key in held_
  };
  // An entry in time order: its forget_after, then its tag (the key in
  // seen_).
  struct Ref {
    int64_t forget_after;
    const std::string* tag;
    bool operator<(const Ref& o) const {
      return forget_after != o.forget_after ? forget_after < o.forget_after : *tag < *o.tag;
    }
  };
  // A client by the number of entries it holds.
  struct Rank {
    size_t held;
    const std::string* client;
    bool operator<(const Rank& o) const { return held != o.held ? held < o.held : *client < *o.client; }
  };

  // Removes the entry `ref` names (a copy: the sets' own elements go).
  void forget(Ref ref);

  size_t capacity_;
  std::unordered_map<std::string, Entry> seen_;             // tag -> entry
  std::set<Ref> by_time_;                                   // every entry
  std::unordered_map<std::string, std::set<Ref>> held_;     // client -> its entries
  std::set<Rank> ranking_;                                  // every client with entries
};

}  // namespace zivudez::auth
