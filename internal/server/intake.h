// The state the two gateway intakes keep while the daemon runs: which
// submissions are in flight, and the receipts released here because the
// store refused to clear them. Every class guards itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/context.h"
#include "platform/base/json.h"

namespace zivudez::queue {
class Store;
}

namespace zivudez::server {

// Receipts of submissions that stored no job and whose clearing the store
// refused (its disk full, say). A receipt kept here counts as cleared: the
// next try of its submission is taken as new all the same. At most 4096
// are kept, for as long as the daemon runs.
class releasedReceipts {
 public:
  // Clears the receipt under `key` by storing `cleared`, an empty receipt;
  // when the store refuses, keeps the key here instead.
  void release(queue::Store& store, const base::Context& ctx, const std::string& key, const base::Json& cleared);
  bool contains(const std::string& key) const;
  // Forgets the key once its receipt has been written again.
  void forget(const std::string& key);

 private:
  static constexpr size_t kMaxKeys = 4096;
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

// The Samba gateway's intake: one submission at a time per receipt key,
// any number of different spool files side by side.
class sambaIntake {
 public:
  // Holds `key` for its lifetime, after waiting for the submission that
  // holds it now. A slow upload holds up only its own retries.
  class hold {
   public:
    hold(sambaIntake& intake, std::string key);
    ~hold();
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;

   private:
    sambaIntake& intake_;
    std::string key_;
  };

  releasedReceipts released;

 private:
  std::mutex mu_;
  std::condition_variable free_;
  std::set<std::string, std::less<>> busy_;
};

// The mail gateway's intake: one message at a time, from its receipt read
// to its answer.
class mailIntake {
 public:
  // Holds the intake while the lock lives, after waiting for the message
  // before.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mu_); }

  releasedReceipts released;

 private:
  std::mutex mu_;
};

}  // namespace zivudez::server
