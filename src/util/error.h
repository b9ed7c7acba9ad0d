// Failures are values. `Error` is the one error type of the shell: the exact text that a caller
// or the page receives. `Result<T>` is what every fallible function returns, and TRY / CO_TRY
// propagate a failure in one line, in a plain function or in a coroutine:
//   auto bytes = TRY(read_file(path));      // in a function returning Result<U>
//   auto value = CO_TRY(co_await fetch());  // in a coroutine returning Result<U>
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace util {
using Error = std::string;
template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error text) { return std::unexpected<Error>(std::move(text)); }

// A fallible job's result as one Result: the job's own failure (it did not run to the end), or
// what it returned.
template <class T>
Result<T> flatten(std::expected<Result<T>, Error> job) {
  if (!job) return fail(std::move(job.error()));
  return std::move(*job);
}
}  // namespace util

// GCC/Clang statement expressions: the value of a successful result, or an early return of its
// error. The result is moved out, so a Result<T> of a move-only T works.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
#define CO_TRY(expr)                                                             \
  ({                                                                             \
    auto&& try_result_ = (expr);                                                 \
    if (!try_result_) co_return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                              \
  })
