#include "framework/runtime.h"

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "framework/log.h"

namespace framework {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads ? blocking_threads : 16) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::logger("framework::runtime")->error("task failed: {}", e.what());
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
      log::logger("framework::runtime")->error("task failed: {}", e.what());
    } catch (...) {
      log::logger("framework::runtime")->error("task failed");
    }
  });
}

void Runtime::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace framework
