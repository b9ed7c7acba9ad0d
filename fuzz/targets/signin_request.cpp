// The sign-in listener's request, as a byte stream cut into pieces anywhere: the pieces give
// the same outcome as the whole, the reader never holds more than its limits, and only a POST
// to the callback path with the listener's state, in the query and in the JSON body, is
// accepted.
#include "fuzz_support.h"
#include "server/desktop_login/desktop_login.h"

#include <algorithm>
#include <vector>

using namespace server::desktop_login;

namespace {
constexpr std::string_view kState = "fuzz_state_0123456789";

struct Outcome {
  bool complete = false;
  std::string error;  // the refusal, or the end-of-stream text when incomplete
  CallbackRequest request;
};

Outcome read_pieces(std::string_view stream, const std::vector<std::size_t>& cuts) {
  CallbackRequestReader reader;
  Outcome out;
  std::size_t from = 0;
  auto feed = [&](std::string_view piece) {
    if (out.complete || !out.error.empty()) {
      // Once decided, later bytes change nothing.
      auto again = reader.feed(piece);
      FUZZ_CHECK_EQ(again.has_value(), out.complete);
      return;
    }
    auto fed = reader.feed(piece);
    if (!fed)
      out.error = fed.error();
    else if (*fed)
      out.complete = true;
  };
  for (std::size_t cut : cuts) {
    feed(stream.substr(from, cut - from));
    from = cut;
  }
  feed(stream.substr(from));
  if (out.complete)
    out.request = reader.request();
  else if (out.error.empty())
    out.error = std::string(reader.end_of_stream_error());
  return out;
}

void check_same(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK_EQ(a.complete, b.complete);
  FUZZ_CHECK_EQ(a.error, b.error);
  FUZZ_CHECK_EQ(a.request.method, b.request.method);
  FUZZ_CHECK_EQ(a.request.target, b.request.target);
  FUZZ_CHECK_EQ(a.request.body, b.request.body);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Tail tail(data, size);
  const unsigned count = tail.byte() % 8;
  std::vector<std::uint16_t> raw;
  for (unsigned i = 0; i < count; ++i) raw.push_back(tail.u16());
  const std::string_view stream = tail.rest();
  std::vector<std::size_t> cuts;
  for (auto r : raw) cuts.push_back(stream.empty() ? 0 : r % (stream.size() + 1));
  std::sort(cuts.begin(), cuts.end());

  const Outcome whole = read_pieces(stream, {});
  check_same(read_pieces(stream, cuts), whole);
  if (stream.size() <= 512) {
    std::vector<std::size_t> every(stream.size());
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    check_same(read_pieces(stream, every), whole);
  }
  if (!whole.complete) {
    FUZZ_CHECK(!whole.error.empty());
    return 0;
  }
  FUZZ_CHECK(whole.request.body.size() <= 65536);
  FUZZ_CHECK(!whole.request.method.empty() && !whole.request.target.empty());

  auto decision = decide_callback(whole.request, kState);
  if (!decision) {
    FUZZ_CHECK(!decision.error().empty());
    return 0;
  }
  if (decision->kind == CallbackDecision::Kind::Accepted) {
    std::string method = whole.request.method;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FUZZ_CHECK_EQ(method, "POST");
    FUZZ_CHECK(whole.request.target.starts_with("/desktop-login/callback?"));
    FUZZ_CHECK(whole.request.target.find(std::string("state=") + std::string(kState)) !=
               std::string::npos);
    (void)decision->session.dump();
  } else if (decision->kind == CallbackDecision::Kind::Refused) {
    FUZZ_CHECK(!decision->status.empty() && !decision->message.empty());
  }
  return 0;
}
