#include "framework/runtime.h"

#include <spdlog/spdlog.h>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "framework/log.h"

namespace framework {

namespace {
auto logger() { return log::logger("framework::runtime"); }
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads,
                 std::chrono::milliseconds blocking_idle)
    : guard_(asio::make_work_guard(io_)),
      blocking_guard_(asio::make_work_guard(blocking_io_)),
      limit_(blocking_threads ? blocking_threads : 16),
      idle_(blocking_idle) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          logger()->error("task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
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

void Runtime::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

void Runtime::post_blocking(std::function<void()> work) {
  enqueue_blocking(std::move(work), false);
}

bool Runtime::try_post_blocking(std::function<void()>& work) {
  return enqueue_blocking(std::move(work), true);
}

bool Runtime::enqueue_blocking(std::function<void()>&& work, bool only_if_free) {
  {
    std::lock_guard lock(pool_mutex_);
    if (stopping_) return !only_if_free;
    if (only_if_free && demand_ >= limit_) return false;
    ++demand_;
    if (demand_ > alive_ && alive_ < limit_) {
      for (auto ended : ended_) {
        ended->join();
        pool_.erase(ended);
      }
      ended_.clear();
      ++alive_;
      pool_.emplace_back();
      auto self = std::prev(pool_.end());
      *self = std::thread([this, self] { blocking_thread(self); });
    }
  }
  asio::post(blocking_io_, [this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      logger()->error("blocking work failed: {}", e.what());
    } catch (...) {
      logger()->error("blocking work failed");
    }
    std::lock_guard lock(pool_mutex_);
    --demand_;
  });
  return true;
}

void Runtime::blocking_thread(std::list<std::thread>::iterator self) {
  for (;;) {
    std::size_t ran = blocking_io_.run_one_for(idle_);
    if (blocking_io_.stopped()) return;
    if (ran) continue;
    // Idle for a whole period: end, unless every other thread is needed.
    std::lock_guard lock(pool_mutex_);
    if (stopping_) return;
    if (demand_ < alive_) {
      --alive_;
      ended_.push_back(self);
      return;
    }
  }
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(pool_mutex_);
  return alive_;
}

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  std::list<std::thread> pool;
  {
    std::lock_guard lock(pool_mutex_);
    if (stopping_) return;
    stopping_ = true;
    blocking_guard_.reset();
    blocking_io_.stop();
    pool.swap(pool_);
    ended_.clear();
  }
  for (auto& t : pool)
    if (t.joinable()) t.join();
}

}  // namespace framework
