// A mutex that remembers that a holder failed while holding it (an exception unwound through
// the guard). Later lockers see the poison and decide: take over the data, or report it.
#pragma once
#include <exception>
#include <mutex>

namespace util {
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m)
        : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // True when an earlier holder failed; the lock is held either way.
    bool was_poisoned() const { return m_.poisoned_; }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_; }
  void clear_poison() { poisoned_ = false; }
  void poison() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};
}  // namespace util
