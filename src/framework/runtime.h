// The shared async runtime: worker threads that run coroutine tasks, and a separate pool for
// blocking work, so file, process and dialog work never stalls the scheduler.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace framework {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task that nobody awaits; an exception that escapes it is logged, not rethrown.
  void spawn(Task<void> task);
  // Runs a plain function on a worker thread.
  void post(std::function<void()> work);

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
    auto job = run_work<F>(std::move(work));
    auto spawned = asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
    co_return co_await std::move(spawned);
  }

  // Runs a task to completion from a thread outside the runtime (tests, start-up code).
  template <class T>
  T block_on(Task<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    return future.get();
  }

  void shutdown();

 private:
  template <class F>
  static auto run_work(F work) -> Task<std::expected<std::invoke_result_t<F&>, std::string>> {
    using R = std::invoke_result_t<F&>;
    using Out = std::expected<R, std::string>;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        co_return Out{};
      } else {
        co_return Out{work()};
      }
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    } catch (...) {
      co_return std::unexpected(std::string("unknown failure"));
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace framework
