#include <gtest/gtest.h>

#include "framework/components/e2e.h"
#include "framework/framework.h"

namespace fw = framework;
using fw::Json;

namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

// The echo's answer text, as the web view's responder gets it.
Answer echo(fw::Payload payload) {
  fw::Invoke call;
  call.command = "e2e_echo";
  call.headers.add("X-Test", "1");
  call.payload = std::move(payload);
  auto answer = std::make_shared<Answer>();
  call.responder = fw::Responder(
      [answer](bool ok, Json value) { *answer = {ok, value.dump()}; },
      [answer](bool ok, std::string text) { *answer = {ok, std::move(text)}; });
  EXPECT_TRUE(fw::components::handle_e2e_command(fw::AppHandle(), call));
  return *answer;
}

}  // namespace

// A page's body is echoed from the parsed document with the text a tree of it would give.
TEST(E2eEcho, ParsedBodiesComeBackAsTheirTreesWould) {
  const std::string body =
      R"({"items":[{"id":1,"name":"a\"b\u00e9","x":1.5e300,"n":null,"k":1,"k":[true]}],"s":"\n"})";
  auto parsed = fw::JsonBody::parse(body);
  ASSERT_TRUE(parsed);
  auto from_body = echo(*parsed);
  auto from_tree = echo(Json::parse(body));
  EXPECT_TRUE(from_body.ok);
  EXPECT_EQ(from_body.text, from_tree.text);
  EXPECT_EQ(from_body.text,
            R"({"headers":{"X-Test":"1"},"command":"e2e_echo","json":)" +
                Json::parse(body).dump() + "}");
}
