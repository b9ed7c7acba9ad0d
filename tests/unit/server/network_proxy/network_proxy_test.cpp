/*
 * Follows a proxy setting from JSON through url normalisation and a file under a home directory to
 * the environment variables it finally yields. The file tests share a fixture that works out the
 * settings path from a temporary home. In system mode the machine's own configuration comes in
 * through a reader function, which the tests replace with a fixed answer. Failures arrive as the
 * error side of a std::expected and are mostly compared as exact code strings, so a renamed code
 * shows up here.
 */
#include "server/network_proxy/network_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "../zorvek_server_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace server::network_proxy;
using nlohmann::json;
using platform::SystemProxyConfig;

// The lambda holds its own copy of the answer, so the reader outlives the argument and gives the
// same configuration or error at each call.
SystemProxyReader reader_of(std::expected<SystemProxyConfig, std::string> answer) {
  return [answer] { return answer; };
}

TEST(NetworkProxySettings, JsonForms) {
  struct Case {
    const char* input;
    std::optional<ProxySettings> expected;  // none: refused
  };
  // Both an object and a positional array are decoded, the array with mode first and url second.
  // The mode may be a string or an object whose single key maps to null. An absent url becomes
  // empty, but a url of null or 5 is refused, as are unknown keys, the capitalised "Direct" and
  // arrays of zero or three elements.
  const std::vector<Case> cases = {
      {R"({"mode":"direct"})", ProxySettings{ProxyMode::Direct, ""}},
      {R"({"url":" x ","mode":"manual"})", ProxySettings{ProxyMode::Manual, " x "}},
      {R"({"mode":{"manual":null},"url":"u"})", ProxySettings{ProxyMode::Manual, "u"}},
      {R"(["system"])", ProxySettings{ProxyMode::System, ""}},
      {R"(["manual","http://p:1"])", ProxySettings{ProxyMode::Manual, "http://p:1"}},
      {R"({})", std::nullopt},
      {R"({"url":"x"})", std::nullopt},
      {R"({"mode":"direct","extra":1})", std::nullopt},
      {R"({"mode":"auto"})", std::nullopt},
      {R"({"mode":"Direct"})", std::nullopt},
      {R"({"mode":{"manual":1}})", std::nullopt},
      {R"({"mode":{"manual":null,"direct":null}})", std::nullopt},
      {R"({"mode":"direct","url":null})", std::nullopt},
      {R"({"mode":"direct","url":5})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["direct","",""])", std::nullopt},
      {R"("direct")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The inputs are all well-formed JSON, so json::parse does not throw and a refusal comes from
    // settings_from_json alone.
    auto settings = settings_from_json(json::parse(c.input));
    if (c.expected) {
      // ASSERT leaves the test before the dereference below, which would be undefined on an error.
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_EQ(*settings, *c.expected);
    } else {
      EXPECT_FALSE(settings);
    }
  }
  // Output has one form only: mode as a plain string, placed before url, although input may also
  // nest the mode.
  EXPECT_EQ(settings_to_json({ProxyMode::Manual, "u"}).dump(), R"({"mode":"manual","url":"u"})");
}

TEST(NetworkProxySettings, ProxyUrlNormalisation) {
  const std::vector<std::pair<const char*, const char*>> accepted = {
      {"  http://Proxy.Example:3128 ", "http://proxy.example:3128/"},
      {"http://p:80", "http://p/"},
      {"https://p:443/", "https://p/"},
      {"https://p:8443", "https://p:8443/"},
      {"http://10.0.0.1:8080/", "http://10.0.0.1:8080/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
  };
  for (const auto& [input, expected] : accepted) {
    auto url = proxy_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(*url, expected);
  }
  // Refused are port 0, other schemes, user info even with an empty user name, a path, a fragment,
  // and a query even when it is empty. "p:3128" lacks a scheme. One code covers them all, so a
  // caller cannot tell which part was wrong.
  for (const char* refused : {"http://p:0", "socks5://p:1080", "ftp://p:21", "http://u@p:1",
                              "http://u:pw@p:1", "http://:pw@p:1", "http://p:1/path",
                              "http://p:1/?", "http://p:1/#f", "p:3128", "", "http://"}) {
    auto url = proxy_url(refused);
    ASSERT_FALSE(url) << refused;
    EXPECT_EQ(url.error(), "network_proxy_invalid");
  }
}

// Members are initialised in the order of declaration: home needs dir, and file needs home, so
// they cannot be reordered. gtest builds a new fixture for each test, which therefore gets its own
// directory.
class SettingsFileTest : public ::testing::Test {
 protected:
  zorvek_test::TempDir dir;
  std::string home = (dir.path() / "home").string();
  fs::path file = settings_path(home);
  // Writes around write_settings, so a test can plant text that the writer itself would not
  // produce, such as malformed JSON.
  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    zorvek_test::write_text(file, text);
  }
};

TEST_F(SettingsFileTest, WriteThenRead) {
  // A missing file counts as success and gives the defaults: system mode with an empty url.
  auto missing = read_settings(home);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (ProxySettings{ProxyMode::System, ""}));

  // The url is stored as given: only the save command normalises it.
  const ProxySettings manual{ProxyMode::Manual, " http://p:3128 "};
  ASSERT_TRUE(write_settings(home, manual));
  EXPECT_EQ(zorvek_test::read_text(file),
            "{\n  \"mode\": \"manual\",\n  \"url\": \" http://p:3128 \"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so the file must be
  // readable and writable by its owner and carry no other bit.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = read_settings(home);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, manual);

  // Only the manual url is checked.
  ASSERT_TRUE(write_settings(home, {ProxyMode::Direct, "not a url"}));
  // A refused write has to leave the previous file as it was; the last line of the test reads back
  // the Direct setting stored just before.
  auto refused = write_settings(home, {ProxyMode::Manual, "socks5://p:1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "network_proxy_invalid");
  EXPECT_EQ(read_settings(home).value(), (ProxySettings{ProxyMode::Direct, "not a url"}));
}

TEST_F(SettingsFileTest, UnusableFiles) {
  // The first four rows are not a single well-formed settings object: broken text, a duplicate
  // key, an unknown key, a second value after the first. The last row is one, but its manual url
  // is refused, so it gets the url's code instead.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not json", "network_proxy_config_invalid"},
      {R"({"mode":"direct","mode":"system"})", "network_proxy_config_invalid"},
      {R"({"mode":"direct","proxy":"x"})", "network_proxy_config_invalid"},
      {R"({"mode":"direct"} {})", "network_proxy_config_invalid"},
      {R"({"mode":"manual","url":"ftp://p:21"})", "network_proxy_invalid"},
  };
  for (const auto& [text, code] : cases) {
    put(text);
    auto read = read_settings(home);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), code) << text;
  }
  fs::remove(file);
  // A directory in the file's place exists but cannot be read as a file, which must be an error
  // and not fall back to the defaults of a missing file.
  fs::create_directory(file);
  EXPECT_EQ(read_settings(home).error(), "network_proxy_read_failed");
}

// The first blocker puts a non-empty directory where the file belongs, the second makes home a
// regular file so that no folder can be created below it.
TEST_F(SettingsFileTest, WriteFailures) {
  // Neither can be replaced by a file, whoever runs the test.
  const std::vector<std::function<void()>> blockers = {
      [&] { fs::create_directories(file / "keep"); },
      [&] { zorvek_test::write_text(dir.path() / "home", "not a directory"); },
  };
  for (const auto& block : blockers) {
    std::error_code ec;
    // Frees the name home for the next blocker. The error_code overload reports a failed removal
    // there instead of throwing.
    fs::remove_all(dir.path() / "home", ec);
    block();
    auto written = write_settings(home, {ProxyMode::Direct, ""});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "network_proxy_write_failed");
  }
  // Home is still a regular file after the last blocker, so a path below it cannot exist unless
  // the failed write had replaced home.
  EXPECT_FALSE(fs::exists(file));
}

TEST(NetworkProxyResolve, EachMode) {
  // Direct mode does not give an empty environment: it sets the wildcard under both spellings, and
  // the url stored with it has no effect.
  auto direct = resolve({ProxyMode::Direct, "http://ignored:1"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (ProxyEnvironment{{"NO_PROXY", "*"}, {"no_proxy", "*"}}));

  // One url serves http and https traffic and gains its final slash on the way. Both spellings are
  // set because programs differ in which one they read.
  auto manual = resolve({ProxyMode::Manual, "https://proxy.example:8443"});
  ASSERT_TRUE(manual);
  const std::string url = "https://proxy.example:8443/";
  const std::string loopback(LOOPBACK_NO_PROXY);
  EXPECT_EQ(*manual, (ProxyEnvironment{{"HTTPS_PROXY", url},
                                       {"HTTP_PROXY", url},
                                       {"NO_PROXY", loopback},
                                       {"http_proxy", url},
                                       {"https_proxy", url},
                                       {"no_proxy", loopback}}));
  // The url is checked at this point too, so a setting that did not pass through write_settings is
  // still refused.
  EXPECT_EQ(resolve({ProxyMode::Manual, "http://u@p:1"}).error(), "network_proxy_invalid");

  SystemProxyConfig http;
  http.values = {{"HTTPEnable", "1"}, {"HTTPProxy", "10.1.2.3"}, {"HTTPPort", "3128"}};
  auto system = resolve({ProxyMode::System, ""}, reader_of(http));
  ASSERT_TRUE(system);
  EXPECT_EQ(system->at("http_proxy"), "http://10.1.2.3:3128/");
  // An error from the reader is passed on unchanged.
  EXPECT_EQ(resolve({ProxyMode::System, ""},
                    reader_of(std::unexpected("network_proxy_system_unavailable")))
                .error(),
            "network_proxy_system_unavailable");
}

// A missing host or port gives network_proxy_system_invalid, whereas a host that is present but
// empty gives network_proxy_invalid, the code that proxy_url uses.
TEST(NetworkProxyResolve, SystemConfigurations) {
  using Values = std::map<std::string, std::string>;
  const Values http_on = {{"HTTPEnable", "1"}, {"HTTPProxy", "10.0.0.1"}, {"HTTPPort", "3128"}};
  // base is taken by value, so http_on stays the same for later rows. operator[] overwrites an
  // existing key, where insert would keep the old value.
  const auto with = [](Values base, const Values& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  const auto https_port = [](const std::string& port) {
    return Values{{"HTTPSEnable", "1"}, {"HTTPSProxy", "secure.example"}, {"HTTPSPort", port}};
  };
  struct Case {
    const char* name;
    Values values;
    std::vector<std::string> exceptions;
    // Holds the environment on success or the error code on refusal; a string literal in a row
    // converts to the second.
    std::variant<ProxyEnvironment, std::string> expected;
  };
  const std::string loopback(LOOPBACK_NO_PROXY);
  // The expected maps are built with the production helper, so what it adds for a name is not
  // pinned down here; EachMode writes out both spellings.
  const auto env = [](std::initializer_list<std::pair<const char*, std::string>> vars) {
    ProxyEnvironment out;
    for (const auto& [name, value] : vars) set_proxy_env_var(out, name, value);
    return out;
  };
  // Exceptions follow the loopback list, joined by commas in their order. With no proxy enabled
  // the result is the direct wildcard and exceptions are dropped. Automatic configuration is
  // refused even beside an enabled http proxy, while SOCKS is refused only when alone. "+8443" is
  // read as 8443, but 65536 lies one above the highest port.
  const std::vector<Case> cases = {
      {"http with exceptions",
       http_on,
       {"a.example", "*.b.example"},
       env({{"HTTP_PROXY", "http://10.0.0.1:3128/"},
            {"NO_PROXY", loopback + ",a.example,*.b.example"}})},
      {"http and https, both plain http",
       with(http_on, {{"HTTPSEnable", "1"}, {"HTTPSProxy", "s.example"}, {"HTTPSPort", "8443"}}),
       {},
       env({{"HTTP_PROXY", "http://10.0.0.1:3128/"},
            {"HTTPS_PROXY", "http://s.example:8443/"},
            {"NO_PROXY", loopback}})},
      {"port with a plus",
       https_port("+8443"),
       {},
       env({{"HTTPS_PROXY", "http://secure.example:8443/"}, {"NO_PROXY", loopback}})},
      {"port 0", https_port("0"), {}, "network_proxy_system_invalid"},
      {"port -1", https_port("-1"), {}, "network_proxy_system_invalid"},
      {"port 65536", https_port("65536"), {}, "network_proxy_system_invalid"},
      {"empty port", https_port(""), {}, "network_proxy_system_invalid"},
      {"no port", {{"HTTPEnable", "1"}, {"HTTPProxy", "p"}}, {}, "network_proxy_system_invalid"},
      {"no host", {{"HTTPEnable", "1"}, {"HTTPPort", "1"}}, {}, "network_proxy_system_invalid"},
      {"credentials in the host",
       with(http_on, {{"HTTPProxy", "u:pw@p"}}),
       {},
       "network_proxy_system_invalid"},
      {"empty host", with(http_on, {{"HTTPProxy", ""}}), {}, "network_proxy_invalid"},
      {"stale host of a disabled proxy",
       with(http_on, {{"HTTPEnable", "0"}}),
       {"x"},
       env({{"NO_PROXY", "*"}})},
      {"automatic configuration wins",
       with(http_on, {{"ProxyAutoConfigEnable", "1"}}),
       {},
       "network_proxy_pac_unsupported"},
      {"automatic discovery",
       {{"ProxyAutoDiscoveryEnable", "1"}},
       {},
       "network_proxy_pac_unsupported"},
      {"socks alone", {{"SOCKSEnable", "1"}}, {}, "network_proxy_socks_unsupported"},
      {"socks beside http",
       with(http_on, {{"SOCKSEnable", "1"}}),
       {},
       env({{"HTTP_PROXY", "http://10.0.0.1:3128/"}, {"NO_PROXY", loopback}})},
      {"enable must be exactly 1",
       with(http_on, {{"HTTPEnable", "true"}}),
       {},
       env({{"NO_PROXY", "*"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = environment_from_system({c.values, c.exceptions});
    // get_if gives null when the variant holds an environment, which selects the success branch.
    if (const auto* code = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *code);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, std::get<ProxyEnvironment>(c.expected));
    }
  }
}

TEST(NetworkProxyResolve, SnapshotShowsTheSystemBesideTheStoredSetting) {
  // The stored mode is direct, yet the reader is still asked: the proxies in a snapshot describe
  // the system, not the setting in force.
  const ProxySettings stored{ProxyMode::Direct, ""};
  auto failed = snapshot(stored, reader_of(std::unexpected("network_proxy_pac_unsupported")));
  // A failed lookup does not fail the snapshot; both proxies become null and the code moves to
  // resolutionError.
  EXPECT_EQ(snapshot_to_json(failed).dump(),
            R"({"settings":{"mode":"direct","url":""},"httpProxy":null,"httpsProxy":null,)"
            R"("resolutionError":"network_proxy_pac_unsupported"})");

  SystemProxyConfig https;
  // Only https is enabled, so httpProxy stays null: the proxy of one scheme is not lent to the
  // other.
  https.values = {{"HTTPSEnable", "1"}, {"HTTPSProxy", "s"}, {"HTTPSPort", "1"}};
  auto found = snapshot(stored, reader_of(https));
  EXPECT_EQ(snapshot_to_json(found).dump(),
            R"({"settings":{"mode":"direct","url":""},"httpProxy":null,"httpsProxy":"http://s:1/",)"
            R"("resolutionError":null})");
}

}  // namespace
