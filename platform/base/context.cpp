/*
 * Implements cancellable contexts as a tree of nodes, with one background service for deadlines
 * and callbacks. Cancelling a node marks it done, wakes its waiters, cancels its children and then
 * queues its callbacks. A node holds its parent strongly and its children weakly, so a branch
 * nobody uses is freed, and the destructor takes the node out of its parent and the timer map.
 * Values live in a separate list and can be kept without the cancellation. A node's mu guards its
 * changing state; the service's mu_ guards timers and queue.
 */
#include "platform/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zivudez::base {

namespace {

// One process-wide service with two threads: one fires deadlines, the other
// runs AfterFunc callbacks (which may block, e.g. on a cancel request sent to
// a database server) so that they never delay a deadline.
class ContextService {
 public:
  static ContextService& Get() {
    static ContextService service;
    return service;
  }

  // The key pairs the time with a unique id, so equal deadlines coexist, and the weak pointer
  // keeps a timer from holding its context alive. The timer thread is woken only for a new
  // earliest entry; otherwise its current wait is still right.
  uint64_t AddTimer(TimePoint when, std::weak_ptr<Context::CancelNode> node) {
    std::lock_guard lock(mu_);
    uint64_t id = next_timer_++;
    auto it = timers_.emplace(std::make_pair(when, id), std::move(node)).first;
    if (it == timers_.begin()) timer_cv_.notify_one();
    return id;
  }
  void RemoveTimer(TimePoint when, uint64_t id) {
    std::lock_guard lock(mu_);
    timers_.erase({when, id});
  }
  void Schedule(std::vector<std::function<void()>> fns) {
    if (fns.empty()) return;
    std::lock_guard lock(mu_);
    for (auto& f : fns) callbacks_.push_back(std::move(f));
    callback_cv_.notify_one();
  }

  ~ContextService() {
    {
      // Setting the flag under the lock keeps a loop from missing it between its check and its
      // wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    timer_cv_.notify_all();
    callback_cv_.notify_all();
  }

 private:
  ContextService()
      : timer_thread_([this] { TimerLoop(); }), callback_thread_([this] { CallbackLoop(); }) {}

  void TimerLoop();
  void CallbackLoop();

  std::mutex mu_;
  std::condition_variable timer_cv_;
  std::condition_variable callback_cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<Context::CancelNode>> timers_;
  uint64_t next_timer_ = 1;
  std::deque<std::function<void()>> callbacks_;
  bool stopping_ = false;
  // The threads are declared last so that they start after the members they use and, being
  // destroyed first, are joined while those still exist.
  std::jthread timer_thread_;
  std::jthread callback_thread_;
};

}  // namespace

// A link in a list that is not changed once built, so contexts derived from one parent share its
// tail.
struct Context::ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::shared_ptr<const void> value;
};

struct Context::CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  // Settled in NewChild before the node is shared, so Deadline() reads it without mu.
  std::optional<TimePoint> deadline;
  std::shared_ptr<CancelNode> parent;
  uint64_t id_in_parent = 0;
  uint64_t next_id = 1;
  // Ordered by id: a node keeps no table after its children have gone
  // (a connection's context outlives the requests made under it).
  std::map<uint64_t, std::weak_ptr<CancelNode>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  int efd = -1;
  uint64_t timer_id = 0;  // 0: no timer of its own

  ~CancelNode() {
    if (timer_id != 0) ContextService::Get().RemoveTimer(*deadline, timer_id);
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(id_in_parent);
    }
    if (efd >= 0) ::close(efd);
  }

  void Cancel(const Error& why) {
    // Both outlive the locked block below: dropping the last reference to a child runs its
    // destructor, which locks this same mu.
    std::vector<std::shared_ptr<CancelNode>> kids;
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      // The first reason wins; later calls change nothing.
      if (done) return;
      done = true;
      err = why;
      for (auto& [id, weak] : children)
        if (auto child = weak.lock()) kids.push_back(std::move(child));
      children.clear();
      for (auto& [id, fn] : callbacks) fns.push_back(std::move(fn));
      callbacks.clear();
      if (efd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    // Children go first, so their callbacks are queued ahead of this node's.
    for (auto& kid : kids) kid->Cancel(why);
    ContextService::Get().Schedule(std::move(fns));
  }
};

void ContextService::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    // A copy: the entry may be erased while the lock is released.
    const TimePoint when = first->first.first;
    if (Clock::now() < when) {
      // The wait may end early or because an earlier timer was added, so the loop looks at the map
      // afresh.
      timer_cv_.wait_until(lock, when);
      continue;
    }
    auto node = first->second.lock();
    timers_.erase(first);
    if (!node) continue;
    lock.unlock();
    node->Cancel(ErrDeadlineExceeded);
    // Released before locking again: if this was the last reference, the destructor calls
    // RemoveTimer, which takes mu_ and would deadlock.
    node.reset();
    lock.lock();
  }
}

void ContextService::CallbackLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    callback_cv_.wait(lock, [&] { return stopping_ || !callbacks_.empty(); });
    // Callbacks already queued still run at shutdown, since the loop ends only once the queue is
    // empty.
    if (callbacks_.empty() && stopping_) return;
    auto fn = std::move(callbacks_.front());
    callbacks_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

namespace {

std::shared_ptr<Context::CancelNode> NewChild(const std::shared_ptr<Context::CancelNode>& parent,
                                              std::optional<TimePoint> deadline) {
  auto node = std::make_shared<Context::CancelNode>();
  node->deadline = deadline;
  if (parent) {
    std::unique_lock lock(parent->mu);
    // The earlier deadline wins: a parent due in 5 s and a request for 10 s give 5 s. With no
    // request the parent's deadline is inherited.
    if (parent->deadline && (!node->deadline || *parent->deadline < *node->deadline))
      node->deadline = parent->deadline;
    if (parent->done) {
      Error why = parent->err;
      lock.unlock();
      node->Cancel(why);
      return node;
    }
    // Registered under the same lock as the check of done, so a concurrent Cancel of the parent
    // either finds this child or has already been seen above.
    node->parent = parent;
    node->id_in_parent = parent->next_id++;
    parent->children.emplace(node->id_in_parent, node);
  }
  return node;
}

}  // namespace

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return Error();
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

Duration Context::Remaining(Duration fallback) const {
  auto deadline = Deadline();
  if (!deadline) return fallback;
  auto left = *deadline - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::WaitUntil(TimePoint until) const {
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  // True means the context was done; false means the time came first.
  return cancel_->cv.wait_until(lock, until, [&] { return cancel_->done; });
}

void Context::Wait() const {
  if (!cancel_) {
    // Never done: block for good, as asked.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

int Context::DoneFd() const {
  if (!cancel_) return -1;
  std::lock_guard lock(cancel_->mu);
  // Created on first use and owned by the node, so callers must not close it. A context already
  // done starts the counter at 1, which makes the descriptor readable at once; otherwise Cancel
  // writes to it later. The shared lock leaves no gap between the two.
  if (cancel_->efd < 0) {
    cancel_->efd = ::eventfd(cancel_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return cancel_->efd;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  // Keys are compared by address from the newest link outward, so an inner value hides an outer
  // one.
  for (const ValueNode* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value;
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  ctx.cancel_ = NewChild(parent.cancel_, std::nullopt);
  // The cancel function does not keep the node alive, and does nothing once it is gone.
  std::weak_ptr<Context::CancelNode> weak = ctx.cancel_;
  return {ctx, [weak] {
            if (auto node = weak.lock()) node->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  Context ctx;
  ctx.values_ = parent.values_;
  ctx.cancel_ = NewChild(parent.cancel_, deadline);
  auto& node = ctx.cancel_;
  bool need_timer;
  {
    std::lock_guard lock(node->mu);
    need_timer = !node->done;
  }
  if (need_timer) {
    // Covers a zero or negative timeout, and an inherited deadline whose timer has not fired yet:
    // the context comes back already done.
    if (Clock::now() >= *node->deadline) {
      node->Cancel(ErrDeadlineExceeded);
    } else if (node->deadline == deadline) {
      // Only a deadline of our own needs a timer; an earlier inherited one
      // reaches us through the parent's cancellation.
      node->timer_id = ContextService::Get().AddTimer(deadline, node);
    }
  }
  std::weak_ptr<Context::CancelNode> weak = node;
  return {ctx, [weak] {
            if (auto n = weak.lock()) n->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  // cancel_ stays null, which the methods read as never done and without a deadline.
  return ctx;
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  Context ctx = parent;
  auto node = std::make_shared<Context::ValueNode>();
  node->parent = parent.values_;
  node->key = key;
  node->value = std::move(value);
  ctx.values_ = std::move(node);
  return ctx;
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  if (!ctx.cancel_) return [] { return false; };
  auto node = ctx.cancel_;
  std::unique_lock lock(node->mu);
  // Too late to withdraw: the callback is queued at once, and the returned function reports false.
  if (node->done) {
    lock.unlock();
    std::vector<std::function<void()>> fns;
    fns.push_back(std::move(f));
    ContextService::Get().Schedule(std::move(fns));
    return [] { return false; };
  }
  uint64_t id = node->next_id++;
  node->callbacks.emplace(id, std::move(f));
  std::weak_ptr<Context::CancelNode> weak = node;
  return [weak, id] {
    auto n = weak.lock();
    if (!n) return false;
    std::lock_guard l(n->mu);
    // True only while the callback was still waiting: Cancel empties the table when it takes the
    // callbacks, so a later erase finds nothing.
    return n->callbacks.erase(id) > 0;
  };
}

Error SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace zivudez::base
