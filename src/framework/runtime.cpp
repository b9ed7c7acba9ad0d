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

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads,
                 std::chrono::milliseconds blocking_idle)
    : guard_(asio::make_work_guard(io_)),
      task_limit_(workers ? workers : std::max(2u, std::thread::hardware_concurrency())),
      blocking_guard_(asio::make_work_guard(blocking_io_)),
      limit_(blocking_threads ? blocking_threads : 16),
      idle_(blocking_idle) {
  std::lock_guard lock(tasks_mutex_);
  start_task_thread();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_task_thread() {
  for (auto ended : workers_ended_) {
    ended->join();
    workers_.erase(ended);
  }
  workers_ended_.clear();
  ++task_threads_;
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  *self = std::thread([this, self] { task_thread(self); });
}

void Runtime::task_thread(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "rt-async");
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = io_.run_one_for(idle_);
    } catch (const std::exception& e) {
      logger()->error("task failed: {}", e.what());
      continue;
    }
    if (io_.stopped()) return;
    if (ran) continue;
    // Idle for a whole period: end, unless this is the last thread or the others are needed.
    std::lock_guard lock(tasks_mutex_);
    if (tasks_stopping_) return;
    if (task_threads_ > 1 && tasks_ < task_threads_) {
      --task_threads_;
      workers_ended_.push_back(self);
      return;
    }
  }
}

void Runtime::task_begun() {
  std::lock_guard lock(tasks_mutex_);
  ++tasks_;
  if (!tasks_stopping_ && tasks_ > task_threads_ && task_threads_ < task_limit_)
    start_task_thread();
}

void Runtime::task_ended() {
  std::lock_guard lock(tasks_mutex_);
  --tasks_;
}

std::size_t Runtime::task_threads() const {
  std::lock_guard lock(tasks_mutex_);
  return task_threads_;
}

void Runtime::spawn(Task<void> task) {
  task_begun();
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr error) {
    task_ended();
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
  task_begun();
  asio::post(io_, [this, work = std::move(work)] {
    struct End {
      Runtime* self;
      ~End() { self->task_ended(); }
    } end{this};
    work();
  });
}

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
  pthread_setname_np(pthread_self(), "rt-blocking");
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
  std::list<std::thread> workers;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_stopping_ = true;
    workers.swap(workers_);
    workers_ended_.clear();
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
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
