/*
 * Checks the record holding the secret shared by a host and a runtime, and the tickets signed with
 * it. The store creates the record on first use and reads it back afterwards; a record that is
 * present but unusable gives an error and stays as it is. issue_runtime_ticket turns a request
 * into three dot-separated base64url parts, signed by HMAC-SHA256 with the text of the secret. The
 * last test joins both halves: it starts a runtime on the same root folder and sends it tickets
 * over HTTP.
 */
#include "server/runtime_control_store/auth.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;
namespace store = server::runtime_control_store;
namespace auth = server::runtime_control_store;
using store::RuntimeAuthRecord;
using store::RuntimeControlStore;
using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;

// The 64 characters of the base64url alphabet, each once. It is valid as a secret, and its
// prefixes serve as shorter ones in the length checks.
const std::string kSecret64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // chmod. The mode is set explicitly because creation alone would leave it to the umask.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

RuntimeAuthRecord valid_record() {
  // The values stand in the order of the record's fields, the same order that the array form in
  // Decoding uses.
  return {"v1",      "runtime_ticket",      "zorvek-host", "zorvek-runtime",
          kSecret64, "2026-01-01T00:00:00Z"};
}

// The record is stored with a two-space indent and a final newline; the first test compares the
// file with this text byte for byte.
std::string record_text(const RuntimeAuthRecord& r) { return store::to_json(r).dump(2) + "\n"; }

bool is_base64url(const std::string& text) {
  // isalnum is undefined for negative values other than EOF, hence the cast of a char that may be
  // signed.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

class RuntimeAuth : public ::testing::Test {
 protected:
  TempDir tmp;
  // tmp must be declared before s, whose root is taken from it.
  RuntimeControlStore s = RuntimeControlStore::with_root(tmp.path() / "home");
};

TEST_F(RuntimeAuth, CreatedOnceOwnerOnlyThenKept) {
  // Having no record yet is a success with an empty optional; errors are kept for a record that
  // exists but cannot be used.
  auto absent = s.read_auth();
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);

  auto created = s.ensure_auth();
  ASSERT_TRUE(created) << created.error();
  // At 6 bits a character, 64 characters carry 384 bits, or 48 bytes, with no padding needed.
  EXPECT_EQ(created->shared_secret.size(), 64u);
  EXPECT_TRUE(is_base64url(created->shared_secret));
  EXPECT_EQ(created->record_version, "v1");
  EXPECT_EQ(created->scheme, "runtime_ticket");
  EXPECT_EQ(mode_of(s.auth_path), 0600u);
  for (const auto& dir : {s.root, s.runtime_dir, s.clients_dir, s.logs_dir, s.desktop_dir})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(read_text(s.auth_path), record_text(*created));

  auto read = s.read_auth();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *created);
  // The second call must return the stored record and not make a new secret, which would
  // invalidate tickets signed with the first.
  auto again = s.ensure_auth();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
}

TEST_F(RuntimeAuth, ConcurrentCreatorsAgreeOnTheSecretOnDisk) {
  // Each thread writes only to its own element, and the vector is not resized afterwards, so no
  // lock is needed.
  std::vector<std::string> secrets(8);
  std::vector<std::thread> threads;
  // secret is a reference, so the capture binds to the vector's element and stays valid after this
  // turn of the loop.
  for (auto& secret : secrets)
    threads.emplace_back([&] {
      auto r = s.ensure_auth();
      // The prefixed text cannot equal a stored secret, so a failed call shows up in the
      // comparison below together with its reason.
      secret = r ? r->shared_secret : "error: " + r.error();
    });
  for (auto& t : threads) t.join();
  auto stored = s.read_auth();
  ASSERT_TRUE(stored && *stored);
  // Whoever loses the race must return the secret that reached the disk, not one it generated
  // itself; otherwise its tickets would be signed with a key that nobody else has.
  for (const auto& secret : secrets) EXPECT_EQ(secret, (*stored)->shared_secret);
  // No staged copies are left beside the record.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(s.runtime_dir))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"clients", "logs", "runtime-auth.json"}));
}

TEST_F(RuntimeAuth, PresentFilesAreNeverReplaced) {
  const std::string path = s.auth_path.string();
  struct Case {
    const char* name;
    std::function<void()> make;
    // Only the beginning is compared, because what follows can be the wording of the parser or the
    // operating system.
    std::string error_prefix;
  };
  // Both links matter because a plain existence check follows them. For a dangling link stat fails
  // just as it does when there is no file, yet the link must give an error and not count as an
  // absent record that may be created.
  const Case cases[] = {
      {"readable by others", [&] { write_text(s.auth_path, record_text(valid_record()), 0644); },
       path + " must not be readable or writable by group/other"},
      {"malformed", [&] { write_text(s.auth_path, "{not json", 0600); },
       "failed to parse " + path + ": "},
      {"invalid",
       [&] {
         auto r = valid_record();
         r.record_version = "v2";
         write_text(s.auth_path, record_text(r), 0600);
       },
       path + " record_version must be v1, got v2"},
      {"link loop",
       [&] {
         fs::create_directories(s.runtime_dir);
         fs::create_symlink(s.auth_path, s.auth_path);
       },
       "failed to stat " + path + ": "},
      {"dangling link",
       [&] {
         fs::create_directories(s.runtime_dir);
         fs::create_symlink(tmp.path() / "gone", s.auth_path);
       },
       "failed to stat " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so each row starts with the name free. On the
    // first pass there is nothing to remove, which is not an error.
    fs::remove(s.auth_path);
    c.make();
    // Neither link can be read through, one being a loop and the other pointing nowhere, so its
    // target text is compared in place of file contents.
    const bool link = fs::is_symlink(s.auth_path);
    const std::string before =
        link ? fs::read_symlink(s.auth_path).string() : read_text(s.auth_path);
    const auto error_of = [](const auto& result) {
      return result ? std::string("(no error)") : result.error();
    };
    // Reading and ensuring must fail alike: ensure_auth may not treat an unusable record as a
    // reason to write a new one.
    for (const std::string& error : {error_of(s.read_auth()), error_of(s.ensure_auth())})
      EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_EQ(link ? fs::read_symlink(s.auth_path).string() : read_text(s.auth_path), before);
  }
}

TEST(RuntimeAuthRecordChecks, Validation) {
  struct Case {
    std::function<void(RuntimeAuthRecord&)> change;
    std::string error;  // after "<path> "; empty: valid
  };
  // 43 characters are the shortest secret accepted: 43 times 6 is 258 bits, while 42 give only
  // 252. The rows with "=", a space or a non-ASCII letter are longer than that, so they fail on
  // their characters and not on their length. created_at is not checked for being a time.
  const Case cases[] = {
      {[](auto&) {}, ""},
      {[](auto& r) { r.record_version = "v2"; }, "record_version must be v1, got v2"},
      {[](auto& r) { r.scheme = "none"; }, "scheme must be runtime_ticket, got none"},
      {[](auto& r) { r.issuer = "x"; }, "issuer must be zorvek-host, got x"},
      {[](auto& r) { r.audience = ""; }, "audience must be zorvek-runtime, got "},
      {[](auto& r) { r.shared_secret = kSecret64.substr(0, 42); },
       "shared_secret must be at least 256-bit base64url"},
      {[](auto& r) { r.shared_secret = kSecret64.substr(0, 43); }, ""},
      {[](auto& r) { r.shared_secret = kSecret64.substr(0, 43) + "="; },
       "shared_secret must be base64url without padding"},
      {[](auto& r) { r.shared_secret = kSecret64.substr(0, 43) + " "; },
       "shared_secret must be base64url without padding"},
      {[](auto& r) { r.shared_secret = kSecret64.substr(0, 43) + "\xc3\xa9"; },
       "shared_secret must be base64url without padding"},
      {[](auto& r) { r.created_at = "whenever"; }, ""},
  };
  for (const auto& c : cases) {
    auto r = valid_record();
    c.change(r);
    // The path serves as the beginning of each error message, so the record alone decides the
    // result.
    auto valid = store::validate_auth_record(r, "/x/runtime-auth.json");
    if (c.error.empty())
      EXPECT_TRUE(valid) << valid.error();
    else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), "/x/runtime-auth.json " + c.error);
    }
  }
}

TEST(RuntimeAuthRecordChecks, Decoding) {
  const auto decode = [](const std::string& text) -> std::expected<RuntimeAuthRecord, std::string> {
    // Text goes through the strict parser first, so a duplicate key is refused before the record
    // is decoded.
    auto json = util::parse_strict(text);
    if (!json) return std::unexpected(json.error());
    return store::auth_record_from_json(*json);
  };
  auto array = decode(R"(["v1","runtime_ticket","zorvek-host","zorvek-runtime",")" + kSecret64 +
                      R"(","t"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->shared_secret, kSecret64);
  EXPECT_EQ(array->created_at, "t");

  // Decoding looks at shape and types only: the scheme "s" and a secret of one character pass here
  // and are left for validate_auth_record to refuse. The unknown key is ignored.
  auto extra = decode(
      R"({"record_version":"v1","scheme":"s","issuer":"i","audience":"a","shared_secret":"x","created_at":"c","more":[1]})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->scheme, "s");

  struct Failure {
    std::string text;
    std::string mentions;
  };
  // In turn: a missing field, a duplicate key, an array with five of the six elements, a bare
  // string, and a number where text is needed.
  const Failure failures[] = {
      {R"({"record_version":"v1","scheme":"s","issuer":"i","audience":"a","shared_secret":"x"})",
       "created_at"},
      {R"({"record_version":"v1","record_version":"v1"})", "record_version"},
      {R"(["v1","s","i","a","x"])", "struct RuntimeAuthRecord with 6 elements"},
      {R"("v1")", "struct RuntimeAuthRecord"},
      {R"({"record_version":1,"scheme":"s","issuer":"i","audience":"a","shared_secret":"x","created_at":"c"})",
       "record_version"},
  };
  for (const auto& f : failures) {
    auto r = decode(f.text);
    ASSERT_FALSE(r) << f.text;
    EXPECT_NE(r.error().find(f.mentions), std::string::npos) << r.error();
  }
}

// ---- tickets --------------------------------------------------------------------------------

struct Ticket {
  std::string header, claims, signature;
  util::Json claims_json;
  std::string claims_text;
};

// Cuts a ticket at its first two dots and decodes the middle part. In "aa.bbb.c" the dots are at 2
// and 6, so the claims are the 6 - 2 - 1 = 3 characters from position 3.
Ticket split(const std::string& ticket) {
  Ticket t;
  const auto a = ticket.find('.');
  const auto b = ticket.find('.', a + 1);
  t.header = ticket.substr(0, a);
  t.claims = ticket.substr(a + 1, b - a - 1);
  t.signature = ticket.substr(b + 1);
  auto bytes = util::base64url_decode(t.claims);
  t.claims_text = bytes ? std::string(bytes->begin(), bytes->end()) : "";
  // An undecodable middle part leaves the text empty, and parsing that throws, so the test fails
  // here and not on missing claims later.
  t.claims_json = util::Json::parse(t.claims_text);
  return t;
}

TEST(RuntimeTickets, SignedWithTheSecretText) {
  // The extra 900 milliseconds expose rounding: iat must be cut down to 1800000000, and exp lies
  // 300 seconds after it.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000) +
                                                         std::chrono::milliseconds(900));
  auth::RuntimeTicketRequest request;
  request.subject = "  desktop-host ";
  request.secret = kSecret64;
  auto ticket = auth::issue_runtime_ticket(request, now);
  ASSERT_TRUE(ticket) << ticket.error();
  const Ticket t = split(*ticket);

  auto header = util::base64url_decode(t.header);
  ASSERT_TRUE(header);
  EXPECT_EQ(std::string(header->begin(), header->end()), R"({"alg":"HS256","typ":"JWT"})");
  // An HMAC-SHA256 result has 32 bytes, which take 43 base64url characters without padding.
  EXPECT_EQ(t.signature.size(), 43u);
  EXPECT_EQ(t.claims_text.find(' '), std::string::npos);

  std::vector<std::string> keys;
  // The ordered type keeps the keys as they stand in the text, so the order of the claims can be
  // checked.
  util::OrderedJson ordered = util::OrderedJson::parse(t.claims_text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "aud", "sub", "jti", "iat", "exp"}));
  EXPECT_EQ(t.claims_json["iss"], "zorvek-host");
  EXPECT_EQ(t.claims_json["aud"], "zorvek-runtime");
  EXPECT_EQ(t.claims_json["sub"], "desktop-host");
  EXPECT_EQ(t.claims_json["iat"], 1'800'000'000u);
  EXPECT_EQ(t.claims_json["exp"], 1'800'000'300u);
  // 22 characters without padding stand for 16 bytes.
  EXPECT_EQ(t.claims_json["jti"].get<std::string>().size(), 22u);

  const std::string signing_input = t.header + "." + t.claims;
  // The signature is computed again over the header and claims exactly as they were sent, joined
  // by the dot.
  EXPECT_EQ(util::base64url_encode(util::hmac_sha256(kSecret64, signing_input)), t.signature);
  const auto decoded = util::base64url_decode(kSecret64);
  ASSERT_TRUE(decoded);
  const std::string decoded_key(decoded->begin(), decoded->end());
  // The key is the 64 characters of the secret, not the 48 bytes they decode to. Both sides must
  // agree on this, so signing with the decoded bytes has to give something else.
  EXPECT_NE(util::base64url_encode(util::hmac_sha256(decoded_key, signing_input)), t.signature);

  // The same request at the same instant still gets a new jti, and with it a different signature;
  // only the header stays the same.
  auto other = auth::issue_runtime_ticket(request, now);
  ASSERT_TRUE(other);
  const Ticket u = split(*other);
  EXPECT_EQ(u.header, t.header);
  EXPECT_NE(u.claims_json["jti"], t.claims_json["jti"]);
  EXPECT_NE(u.signature, t.signature);
}

TEST(RuntimeTickets, OptionalClaimsAreNormalised) {
  auth::RuntimeTicketRequest request;
  request.subject = "desktop-host";
  request.secret = kSecret64;
  request.session_id = "  s-1 ";
  // A blank value counts as absent, so no claim for it appears among the keys below.
  request.active_team_id = "   ";
  // Entries are trimmed and blank ones dropped, but the order is kept and the repeated "a" stays.
  request.team_ids = std::vector<std::string>{" a ", "", "b", "a"};
  // A negative epoch is passed through unchanged.
  request.session_epoch = -7;
  auto ticket = auth::issue_runtime_ticket(request);
  ASSERT_TRUE(ticket) << ticket.error();
  const Ticket t = split(*ticket);
  std::vector<std::string> keys;
  const util::OrderedJson ordered = util::OrderedJson::parse(t.claims_text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "aud", "sub", "sid", "team_ids", "session_epoch",
                                            "jti", "iat", "exp"}));
  EXPECT_EQ(t.claims_json["sid"], "s-1");
  EXPECT_EQ(t.claims_json["team_ids"], (util::Json{"a", "b", "a"}));
  EXPECT_EQ(t.claims_json["session_epoch"], -7);

  // A list with nothing left after trimming becomes absent and not an empty list.
  EXPECT_EQ(auth::normalize_team_ids(std::vector<std::string>{" ", ""}), std::nullopt);
  EXPECT_EQ(auth::normalize_team_ids(std::nullopt), std::nullopt);
  // Only outer white space goes; the space inside the text is kept.
  EXPECT_EQ(auth::normalize_string(std::string("\t x y \n")), "x y");
  EXPECT_EQ(auth::normalize_string(std::nullopt), std::nullopt);
}

TEST(RuntimeTickets, Refusals) {
  auth::RuntimeTicketRequest request;
  // White space alone is trimmed to nothing and so counts as a missing subject.
  request.subject = "   ";
  request.secret = kSecret64;
  auto blank = auth::issue_runtime_ticket(request);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Missing runtime ticket subject");

  request.subject = "desktop-host";
  // The time is a parameter, which lets the test use a moment five seconds before 1970. The
  // message is compared only up to the colon.
  auto early = auth::issue_runtime_ticket(
      request, std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().starts_with("System clock is before Unix epoch: ")) << early.error();
}

TEST(RuntimeTickets, AcceptedByTheRuntimeWithTheStoredSecret) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  auto record = s.ensure_auth();
  ASSERT_TRUE(record) << record.error();
  // The record is created before the runtime starts, because the runtime is told only the root
  // folder and not the secret.
  auto runtime =
      test_support::spawn({test_support::fake_runtime(), "--root", s.root.string()}, true);
  // Waiting for this line means that no request is sent before the runtime has reported itself
  // ready. The port follows the six characters of "ready ".
  const auto ready = runtime.read_line();
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  httplib::Client client("127.0.0.1", std::stoi(ready->substr(6)));

  const auto post = [&](const std::optional<std::string>& ticket) {
    httplib::Headers headers;
    if (ticket) headers.emplace("Authorization", "Bearer " + *ticket);
    auto response = client.Post("/v1/skills/refresh", headers, "", "text/plain");
    // -1 stands for no response at all, so a failed connection cannot be taken for a refusal with
    // a status.
    return response ? response->status : -1;
  };
  auth::RuntimeTicketRequest request;
  request.subject = "desktop-host";
  request.secret = record->shared_secret;
  EXPECT_EQ(post(auth::issue_runtime_ticket(request).value()), 204);
  EXPECT_EQ(post(std::nullopt), 401);

  // Signs with the decoded bytes of the right secret, which the runtime has to refuse because its
  // key is the text.
  const auto decoded = util::base64url_decode(record->shared_secret).value();
  request.secret.assign(decoded.begin(), decoded.end());
  EXPECT_EQ(post(auth::issue_runtime_ticket(request).value()), 401);

  request.secret = record->shared_secret;
  // A ticket lasts 300 seconds, so one issued 301 seconds ago has already been expired for at
  // least a second when it arrives.
  const auto stale = std::chrono::system_clock::now() - std::chrono::seconds(301);
  EXPECT_EQ(post(auth::issue_runtime_ticket(request, stale).value()), 401);
}

}  // namespace
