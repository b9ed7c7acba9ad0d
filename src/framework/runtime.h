// The shared async runtime: worker threads that run coroutine tasks, and a separate pool for
// blocking work, so file, process and dialog work never stalls the scheduler. Both start a
// thread only when the work outnumbers their threads (up to a limit), and a thread left idle for
// `blocking_idle` ends, so idle threads follow what the work needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace framework {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // `workers` is the limit of the task threads (0: one per core), `blocking_threads` the
  // blocking pool's (0: 16). Both start threads as the work needs them; a thread idle for
  // `blocking_idle` ends, down to one task thread and no blocking thread.
  Runtime(std::size_t workers, std::size_t blocking_threads,
          std::chrono::milliseconds blocking_idle = std::chrono::seconds(30));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return tasks_.io(); }

  // Starts a task that nobody awaits; an exception that escapes it is logged, not rethrown.
  void spawn(Task<void> task);
  // Runs a plain function on a worker thread.
  void post(std::function<void()> work);
  // Runs a plain function on the blocking pool; an exception that escapes it is logged.
  void post_blocking(std::function<void()> work);
  // The same when a thread is free or can be started now; false (and `work` untouched) when
  // every thread up to the limit is busy, for work that has a way of its own to run.
  bool try_post_blocking(std::function<void()>& work);
  // Threads of the blocking pool alive now.
  std::size_t blocking_threads() const;
  // Task threads alive now (at least one).
  std::size_t task_threads() const;

  // Runs `work` on the blocking pool and resumes the caller with its value; an exception
  // thrown by the work comes back as an error value holding its message.
  // Callers name the job before awaiting it when the work captures anything with a destructor:
  //   auto job = runtime.blocking([path] { ... });
  //   auto result = co_await std::move(job);
  // g++ 12 destroys a capturing lambda twice when it is a temporary of the co_await expression.
  template <class F>
  auto blocking(F work) -> Task<std::expected<std::invoke_result_t<F&>, std::string>> {
    // The work travels as a coroutine parameter, never as a lambda capture inside a
    // co_await expression: g++ 12 destroys such temporaries twice.
    auto job = blocking_op<F>(std::move(work));
    co_return co_await std::move(job);
  }

  // Runs a task to completion from a thread outside the runtime (tests, start-up code).
  template <class T>
  T block_on(Task<T> task) {
    auto future = asio::co_spawn(tasks_.io(), std::move(task), asio::use_future);
    return future.get();
  }

  void shutdown();

 private:
  template <class F>
  static auto run_work(F& work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    using Out = std::expected<R, std::string>;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        return Out{};
      } else {
        return Out{work()};
      }
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  }

  // The work runs as a plain function on the pool; the caller resumes on its own executor.
  template <class F>
  auto blocking_op(F work) {
    using Out = std::expected<std::invoke_result_t<F&>, std::string>;
    auto initiate = [this](auto handler, F job) {
      using Handler = decltype(handler);
      struct Op {
        Handler handler;
        F job;
      };
      auto op = std::make_shared<Op>(Op{std::move(handler), std::move(job)});
      post_blocking([op] {
        Out out = run_work(op->job);
        auto executor = asio::get_associated_executor(op->handler);
        asio::post(executor, [op, out = std::move(out)]() mutable {
          std::move(op->handler)(std::move(out));
        });
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
  }

  // Threads that run one context. A thread starts when the counted work outnumbers the
  // threads (up to `limit`), and one idle for `idle` ends, down to `keep`; so there are always
  // at least min(work, limit) threads and counted work never waits for one that will not come.
  class Pool {
   public:
    Pool(const char* name, std::size_t keep, std::size_t limit, std::chrono::milliseconds idle);
    ~Pool();
    asio::io_context& io() { return io_; }
    // Counted work begins; false (nothing counted) once stopped, or when `only_if_free` and
    // every thread up to the limit is taken.
    bool begin(bool only_if_free = false);
    void end();
    std::size_t threads() const;
    void stop();  // the context stops and every thread is joined

   private:
    void start_thread();  // with mutex_ held
    void run(std::list<std::thread>::iterator self);

    const char* name_;
    const std::size_t keep_, limit_;
    const std::chrono::milliseconds idle_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    mutable std::mutex mutex_;
    std::size_t work_ = 0;  // begun, not ended
    std::size_t alive_ = 0;
    bool stopping_ = false;
    std::list<std::thread> threads_;                       // alive and ended, not yet joined
    std::vector<std::list<std::thread>::iterator> ended_;  // joined when the next one starts
  };

  // Moves from `work` only when it takes it.
  bool enqueue_blocking(std::function<void()>&& work, bool only_if_free);

  // Task threads: one always runs, since timers and handlers handed to io() directly are not
  // counted and need a thread too. Tasks spawned and functions posted are counted.
  Pool tasks_;
  // The blocking pool: jobs posted and not yet finished are counted.
  Pool blocking_;
};

}  // namespace framework
