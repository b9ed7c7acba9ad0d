/*
 * Runs two thread pools, each around its own io_context, one for coroutines and short functions
 * and one for blocking jobs. Work is counted by begin before it is posted and by end once it has
 * finished, and that count decides when a thread starts or may retire. After shutdown, begin
 * refuses new work and the posting functions drop it.
 */
#include "framework/runtime.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "framework/log.h"

namespace framework {

namespace {
auto logger() { return log::logger("framework::runtime"); }
}  // namespace

// hardware_concurrency may return 0 when the count is unknown, so the default task limit is at
// least two.
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads,
                 std::chrono::milliseconds blocking_idle)
    : tasks_("rt-async", 1, workers ? workers : std::max(2u, std::thread::hardware_concurrency()),
             blocking_idle),
      blocking_("rt-blocking", 0, blocking_threads ? blocking_threads : 16, blocking_idle) {}

Runtime::~Runtime() { shutdown(); }

Runtime::Pool::Pool(const char* name, std::size_t keep, std::size_t limit,
                    std::chrono::milliseconds idle)
    : name_(name), keep_(keep), limit_(limit), idle_(idle), guard_(asio::make_work_guard(io_)) {
  std::lock_guard lock(mutex_);
  while (alive_ < keep_) start_thread();
}

Runtime::Pool::~Pool() { stop(); }

void Runtime::Pool::start_thread() {
  // These threads queued themselves under mutex_ and need it no more, so joining them with it held
  // cannot deadlock.
  for (auto ended : ended_) {
    ended->join();
    threads_.erase(ended);
  }
  ended_.clear();
  ++alive_;
  threads_.emplace_back();
  // List iterators stay valid as others are added or erased, so each thread can keep its own. It
  // uses it only under mutex_, hence after the assignment below.
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { run(self); });
}

void Runtime::Pool::run(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), name_);
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = io_.run_one_for(idle_);
    } catch (const std::exception& e) {
      logger()->error("task failed: {}", e.what());
      continue;
    }
    // run_one_for also returns 0 when the context is stopped, so this must be told apart from an
    // idle period.
    if (io_.stopped()) return;
    if (ran) continue;
    // Idle for a whole period: end, unless the others are needed or only `keep_` are left.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // With keep_ 1 and three threads alive, a count of 3 keeps this thread, while a count of 2
    // lets it go.
    if (alive_ > keep_ && work_ < alive_) {
      --alive_;
      ended_.push_back(self);
      return;
    }
  }
}

bool Runtime::Pool::begin(bool only_if_free) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (only_if_free && work_ >= limit_) return false;
  ++work_;
  if (work_ > alive_ && alive_ < limit_) start_thread();
  return true;
}

void Runtime::Pool::end() {
  std::lock_guard lock(mutex_);
  --work_;
}

std::size_t Runtime::Pool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void Runtime::Pool::stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    guard_.reset();
    io_.stop();
    // The threads are joined after the lock is released, because one that is just going idle needs
    // mutex_ to leave run. Ended ones are still in this list and are joined too.
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t Runtime::task_threads() const { return tasks_.threads(); }
std::size_t Runtime::blocking_threads() const { return blocking_.threads(); }

void Runtime::spawn(Task<void> task) {
  if (!tasks_.begin()) return;
  asio::co_spawn(tasks_.io(), std::move(task), [this](std::exception_ptr error) {
    tasks_.end();
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger()->error("task failed: {}", e.what());
    } catch (...) {
      logger()->error("task failed");
    }
  });
}

void Runtime::post(std::function<void()> work) {
  if (!tasks_.begin()) return;
  asio::post(tasks_.io(), [this, work = std::move(work)] {
    // The destructor lowers the count even when work() throws; the exception then reaches the
    // handler in run.
    struct End {
      Pool& pool;
      ~End() { pool.end(); }
    } end{tasks_};
    work();
  });
}

void Runtime::post_blocking(std::function<void()> work) {
  enqueue_blocking(std::move(work), false);
}

bool Runtime::try_post_blocking(std::function<void()>& work) {
  // The move is only a cast: the function is taken once begin has accepted it, so a refused caller
  // still has it.
  return enqueue_blocking(std::move(work), true);
}

bool Runtime::enqueue_blocking(std::function<void()>&& work, bool only_if_free) {
  // Once stopped, work is dropped (taken) rather than handed back.
  if (!blocking_.begin(only_if_free)) return !only_if_free;
  asio::post(blocking_.io(), [this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      logger()->error("blocking work failed: {}", e.what());
    } catch (...) {
      logger()->error("blocking work failed");
    }
    blocking_.end();
  });
  return true;
}

void Runtime::shutdown() {
  // stop joins every thread, so this must not be called from a pool thread. A repeated call
  // returns at once.
  tasks_.stop();
  blocking_.stop();
}

}  // namespace framework
