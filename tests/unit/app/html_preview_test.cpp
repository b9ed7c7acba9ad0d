/*
 * Stores HTML documents in an HtmlPreviews registry under random ids and serves them back through
 * custom-scheme requests. The tests call the register, serve and release functions directly, with
 * no app running. A document belongs to the webview label that registered it, and that label
 * decides who may load or release it. Registration reports failures as error strings, whereas a
 * refused request gets a 404 with the same headers as a successful one.
 */
#include "app/html_preview.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "framework/log.h"

namespace {

using html_preview::HtmlPreviews;

// The defaults describe a GET from "main", so a test spells out only the part it varies.
framework::SchemeRequest request(std::string url, std::string label = "main",
                                 std::string method = "GET") {
  framework::SchemeRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.webview_label = std::move(label);
  return r;
}

std::string url_of(const std::string& id) { return "zorvek-preview://localhost/" + id; }

// Builds the string from the iterator pair, turning the response's bytes into text that can be
// compared.
std::string body(const framework::SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

std::string registered(HtmlPreviews& previews, std::string html, std::string_view owner = "main") {
  auto id = html_preview::register_html_preview(previews, owner, std::move(html));
  // The streamed part is evaluated only when the check fails, so error() is not read after a
  // successful registration.
  EXPECT_TRUE(id) << id.error();
  return id.value_or("");
}

TEST(HtmlPreview, ServesTheDocumentToItsOwnerUnderTheFixedHeaders) {
  HtmlPreviews previews;
  std::string id = registered(previews, "<p>hi</p>");
  for (int load = 0; load < 2; ++load) {  // serving never removes it
    auto r = html_preview::serve_html_preview(previews, request(url_of(id)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "<p>hi</p>");
  }
  auto missing = html_preview::serve_html_preview(previews, request(url_of("nope")));
  // Compared as a whole list, so names, values and order all have to match, for the 200 and the
  // 404 alike.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: "
       "blob:; font-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri "
       "'none'; form-action 'none'; sandbox allow-scripts"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"}};
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(id))).headers.items(),
            headers);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(missing.headers.items(), headers);
}

// Base64 carries 6 bits per character, so 32 bytes without padding take 256 / 6, rounded up, which
// is 43 characters.
TEST(HtmlPreview, IdsAre43Base64UrlCharactersAndFreshEachTime) {
  HtmlPreviews previews;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // The content is identical each time, so 50 distinct ids show that the id does not depend on
    // the document.
    std::string id = registered(previews, "same");
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  for (const auto& id : ids)
    EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(id))).status, 200);
}

// The limit is inclusive: 20 * 1024 * 1024 = 20971520 bytes are accepted and one more is refused.
TEST(HtmlPreview, SizeLimitCountsBytes) {
  HtmlPreviews previews;
  const std::size_t limit = 20 * 1024 * 1024;
  EXPECT_TRUE(html_preview::register_html_preview(previews, "main", std::string(limit, 'a')));
  EXPECT_EQ(
      html_preview::register_html_preview(previews, "main", std::string(limit + 1, 'a')).error(),
      "html_preview_too_large");
  std::string multibyte;  // 2-byte characters: fewer characters than bytes
  while (multibyte.size() < limit) multibyte += "\xC3\xA9";
  // The loop stops at exactly the limit because the limit is even; this adds two bytes. The text
  // then has 10485761 characters, about half the limit, so a check that counted characters would
  // wrongly accept it.
  multibyte += "\xC3\xA9";
  EXPECT_EQ(html_preview::register_html_preview(previews, "main", multibyte).error(),
            "html_preview_too_large");
  // Only the first document was stored; the two refused ones left no entry behind.
  EXPECT_EQ(previews.entries.size(), 1u);

  // An empty document is valid, and its status 200 is what tells it apart from a missing one,
  // whose body is empty too.
  std::string empty = registered(previews, "");
  auto r = html_preview::serve_html_preview(previews, request(url_of(empty)));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
}

TEST(HtmlPreview, RandomFailureStoresNothing) {
  HtmlPreviews previews;
  // Takes the place of the random source and reports failure, which must stop registration before
  // anything is stored.
  auto failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(html_preview::register_html_preview(previews, "main", "x", failing).error(),
            "html_preview_random_failed");
  EXPECT_TRUE(previews.entries.empty());
}

TEST(HtmlPreview, OnlyTheExactGetOfTheOwnersIdIsServed) {
  HtmlPreviews previews;
  std::string id = registered(previews, "doc");
  // Each case departs from the valid request in one respect: a query (even an empty one), an extra
  // slash, another method, another webview, an altered id or a URL without its host part.
  struct Case {
    std::string url, label, method;
  } cases[] = {
      {url_of(id) + "?", "main", "GET"}, {url_of(id) + "?a=1", "main", "GET"},
      {url_of(id) + "/", "main", "GET"}, {"zorvek-preview://localhost//" + id, "main", "GET"},
      {url_of(id), "main", "HEAD"},      {url_of(id), "main", "POST"},
      {url_of(id), "meeting-1", "GET"},  {url_of(id.substr(1)), "main", "GET"},
      {url_of("%" + id), "main", "GET"}, {"zorvek-preview:" + id, "main", "GET"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_preview::serve_html_preview(previews, request(c.url, c.label, c.method)).status,
              404)
        << c.method << " " << c.url << " from " << c.label;
  // The host is not looked at.
  EXPECT_EQ(
      html_preview::serve_html_preview(previews, request("zorvek-preview://other/" + id)).status,
      200);
}

TEST(HtmlPreview, ReleaseTouchesOnlyTheCallersOwnPreview) {
  HtmlPreviews previews;
  std::string mine = registered(previews, "mine", "main");
  std::string theirs = registered(previews, "theirs", "meeting-7");
  // Release returns nothing to check, so another owner's id and an unknown id are both ignored
  // silently; the request below shows that the foreign preview survived.
  html_preview::release_html_preview(previews, "main", theirs);
  html_preview::release_html_preview(previews, "main", "never-registered");
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(theirs), "meeting-7")).status,
            200);
  html_preview::release_html_preview(previews, "main", mine);
  // Releasing the same id again is a no-op, so callers need not track whether it has already gone.
  html_preview::release_html_preview(previews, "main", mine);
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(mine))).status, 404);
}

TEST(HtmlPreview, PageLoadOrDestroyedWindowDropsAllOfThatViewsPreviews) {
  HtmlPreviews previews;
  std::string a = registered(previews, "a", "main");
  std::string b = registered(previews, "b", "main");
  std::string other = registered(previews, "c", "meeting-1");
  // Works by owner label instead of id, so both of main's previews go in one call while meeting-1
  // keeps its own.
  html_preview::release_webview_previews(previews, "main");
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(a))).status, 404);
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(b))).status, 404);
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(other), "meeting-1")).status,
            200);
}

// With the lock poisoned, registering returns an error, serving answers 404 and both releases do
// nothing.
TEST(HtmlPreview, PoisonedRegistry) {
  HtmlPreviews previews;
  std::string id = registered(previews, "doc");
  previews.lock.poison();
  EXPECT_EQ(html_preview::register_html_preview(previews, "main", "x").error(),
            "html_preview_unavailable");
  EXPECT_EQ(html_preview::serve_html_preview(previews, request(url_of(id))).status, 404);
  html_preview::release_html_preview(previews, "main", id);
  html_preview::release_webview_previews(previews, "main");
  // Reads the map directly, because a 404 from serving could not show whether the entry was still
  // there.
  EXPECT_EQ(previews.entries.size(), 1u);
}

TEST(HtmlPreview, RegisterLogsTheByteCount) {
  std::ostringstream captured;
  auto logger = framework::log::logger("app_lib::html_preview");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The logger is shared with the code under test, so adding a sink here captures what
  // registration writes.
  logger->sinks().push_back(sink);
  HtmlPreviews previews;
  // Each é takes two bytes and the t one, 2 + 1 + 2 = 5. The escape \xA9 ends before the t because
  // t is not a hex digit.
  registered(previews, "\xC3\xA9t\xC3\xA9");  // 3 characters, 5 bytes
  logger->flush();
  // The sink refers to the local stream, so it must leave the shared logger before that stream is
  // destroyed.
  logger->sinks().pop_back();
  EXPECT_NE(captured.str().find("module=html_preview stage=register bytes=5 outcome=success"),
            std::string::npos)
      << captured.str();
}

}  // namespace
