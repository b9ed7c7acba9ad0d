// What the fuzz targets share: the input as text, a check that ends the run with a report
// (libFuzzer saves the input), and a reader that takes small numbers off the input's end to
// steer a target (split points, modes) while the rest stays the decoder's input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

// Like FUZZ_CHECK, with the two values that should have been equal.
#define FUZZ_CHECK_EQ(a, b)                                                                       \
  do {                                                                                            \
    if (!((a) == (b))) {                                                                          \
      std::fprintf(stderr, "fuzz check failed: %s == %s at %s:%d\n", #a, #b, __FILE__, __LINE__); \
      fuzz::print_pair(a, b);                                                                     \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Texts are printed; other values only by the expression that failed.
template <class A, class B>
void print_pair(const A& a, const B& b) {
  if constexpr (std::is_convertible_v<const A&, std::string_view> &&
                std::is_convertible_v<const B&, std::string_view>) {
    const std::string_view l = a, r = b;
    std::fprintf(stderr, "  left:  %.*s\n  right: %.*s\n", int(l.size()), l.data(), int(r.size()),
                 r.data());
  }
}

// Takes bytes off the end of the input; what is left is `rest()`.
class Tail {
 public:
  Tail(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return size_ == 0 ? 0 : data_[--size_]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::string_view rest() const { return text(data_, size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace fuzz
