/*
 * Runs the save command against a KernelInstall's home and servers, and the connection test
 * against a real loopback listener. ProxySaveTest builds a SaveContext whose callbacks lead back
 * into the fixture, so a test steers a save through fixture state and then compares the returned
 * code, the settings file, the recorded server starts and the log. The connection tests turn a
 * MiniProxy's URL into an environment with resolve() and hand that to run_proxy_test. A LogCapture
 * has to exist before the command runs, because it holds only what is logged during its lifetime.
 */
#include "server/network_proxy/commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fakes/zorvek_kernel/kernel_install.h"
#include "framework/log.h"

namespace {

namespace fs = std::filesystem;
using namespace server::network_proxy;
using kernel_test::Json;
using kernel_test::KernelInstall;
using server::desktop_update_services::UpdateLimits;

// The lines logged under the proxy commands' target while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // "%v" keeps the bare message and the empty end-of-line string drops the newline, so tests can
    // match a line's exact start and end.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::utc, std::string()));
    // spdlog does not synchronise changes to this vector, so create and destroy a capture only
    // while no other thread is logging here.
    framework::log::logger(kLogTarget)->sinks().push_back(sink_);
  }
  // Erases by pointer, so just this capture's sink goes and the logger's other sinks stay. Left in
  // place, it would be kept alive by the logger and go on collecting.
  ~LogCapture() {
    auto& sinks = framework::log::logger(kLogTarget)->sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// An empty configuration keeps the results independent of the proxy set on the machine running the
// tests.
platform::SystemProxyConfig no_system_proxy() { return {}; }

class ProxySaveTest : public ::testing::Test {
 protected:
  KernelInstall install;
  util::PoisonMutex lock;
  bool suspended = false;
  // Shows whether a save got as far as looking at the servers.
  int prepares = 0;

  // Each call gives a fresh context, so a case may replace a callback without affecting the next
  // one. The lambdas capture this and read the fixture when called: setting suspended after
  // context() still takes effect, and the context must not outlive the fixture.
  SaveContext context() {
    SaveContext ctx;
    ctx.lifecycle_lock = &lock;
    ctx.services_suspended = [this] { return suspended; };
    ctx.system = [] {
      return std::expected<platform::SystemProxyConfig, std::string>(no_system_proxy());
    };
    ctx.data_home = [this] {
      return std::expected<std::string, std::string>(install.home.string());
    };
    ctx.prepare = [this] {
      ++prepares;
      UpdateLimits limits;
      limits.request_timeout = std::chrono::milliseconds(2000);
      limits.exit_wait = std::chrono::milliseconds(3000);
      limits.exit_poll = std::chrono::milliseconds(20);
      return UpdateServices::prepare(install.context(), limits);
    };
    return ctx;
  }
  std::string file_text() const {
    return zorvek_test::read_text(settings_path(install.home.string()));
  }
  ProxySettings stored() const { return read_settings(install.home.string()).value(); }
};

TEST_F(ProxySaveTest, WithoutServersTheNormalisedSettingIsWritten) {
  // In the first case the spaces go, scheme and host become lower case, the default port 80 is
  // dropped and a root slash is added. Direct and System discard whatever URL came with them.
  const std::vector<std::pair<ProxySettings, ProxySettings>> cases = {
      {{ProxyMode::Manual, " HTTP://Proxy.Example:80 "},
       {ProxyMode::Manual, "http://proxy.example/"}},
      {{ProxyMode::Direct, "http://left-over:1"}, {ProxyMode::Direct, ""}},
      {{ProxyMode::System, "x"}, {ProxyMode::System, ""}},
  };
  for (const auto& [input, expected] : cases) {
    auto saved = save_proxy_settings_command(context(), input);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(ProxySaveTest, RefusalsTouchNeitherFileNorServers) {
  // Puts a known file in place so that each refusal can be checked against its exact text.
  ASSERT_TRUE(write_settings(install.home.string(), {ProxyMode::Direct, ""}));
  const std::string before = file_text();
  struct Case {
    const char* name;
    // Runs after context() and before the save, and may change either the context or the fixture.
    std::function<void(SaveContext&)> tweak;
    ProxySettings settings;
    std::string code;
    // Whether prepare is reached; this also decides if a log line is expected.
    bool prepared;
  };
  const std::vector<Case> cases = {
      {"update install",
       [this](SaveContext&) { suspended = true; },
       {ProxyMode::Direct, ""},
       "update_busy",
       false},
      {"poisoned lock",
       [this](SaveContext&) { lock.poison(); },
       {ProxyMode::Direct, ""},
       "network_proxy_busy",
       false},
      {"system uses automatic configuration",
       [](SaveContext& ctx) {
         ctx.system = [] {
           platform::SystemProxyConfig pac;
           // Switched-on automatic configuration makes a System save fail before any server is
           // looked at.
           pac.values["ProxyAutoConfigEnable"] = "1";
           return std::expected<platform::SystemProxyConfig, std::string>(pac);
         };
       },
       {ProxyMode::System, ""},
       "network_proxy_pac_unsupported",
       false},
      {"bad manual url",
       [](SaveContext&) {},
       {ProxyMode::Manual, "http://p:1/x"},
       "network_proxy_invalid",
       false},
      {"no data home",
       [](SaveContext& ctx) {
         // This failure has no code of its own: the callback's text comes back unchanged as the
         // error.
         ctx.data_home = [] {
           return std::expected<std::string, std::string>(
               std::unexpected("Cannot locate the user directory"));
         };
       },
       {ProxyMode::Direct, ""},
       "Cannot locate the user directory",
       false},
      {"a server that cannot be verified",
       [this](SaveContext&) {
         // A profile whose connection file holds an empty object gives prepare a server it cannot
         // identify. The profile stays in the install, so keep this case last, or later cases that
         // reach prepare will meet it too.
         fs::create_directories(install.profile("alice"));
         zorvek_test::write_text(install.profile("alice") / "connection.json", "{}");
       },
       {ProxyMode::Direct, ""},
       "update_server_identity_unverified",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, so the line count below covers a single save.
    LogCapture log;
    prepares = 0;
    auto ctx = context();
    c.tweak(ctx);
    auto saved = save_proxy_settings_command(ctx, c.settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.code);
    EXPECT_EQ(prepares, c.prepared ? 1 : 0);
    EXPECT_EQ(file_text(), before);
    const auto lines = log.lines();
    // Refusals that come before prepare log nothing; one that prepare causes logs a single line.
    if (c.prepared) {
      ASSERT_EQ(lines.size(), 1u);
      // The duration varies from run to run, so only the text on either side of it is compared.
      EXPECT_TRUE(lines[0].starts_with("module=network_proxy stage=save mode=direct duration_ms="));
      EXPECT_TRUE(lines[0].ends_with(" outcome=rejected code=" + c.code)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The fixture outlives the loop pass, so a suspended flag or poisoned lock would still be in
    // force for the following cases.
    suspended = false;
    lock.clear_poison();
  }
}

// The setting being saved is valid in itself; the save fails on the file already there and leaves
// its text alone. Broken JSON and well-formed JSON with an unsupported scheme give different
// codes.
TEST_F(ProxySaveTest, AnUnreadableStoredFileBlocksEverySave) {
  const fs::path file = settings_path(install.home.string());
  fs::create_directories(file.parent_path());
  for (const auto& [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"{", "network_proxy_config_invalid"},
           {R"({"mode":"manual","url":"ftp://p:1"})", "network_proxy_invalid"}}) {
    zorvek_test::write_text(file, text);
    auto saved = save_proxy_settings_command(context(), {ProxyMode::Direct, ""});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), code);
    EXPECT_EQ(file_text(), text);
  }
}

TEST_F(ProxySaveTest, ASaveRestartsTheRunningServersWithTheNewSetting) {
  ASSERT_TRUE(install.start("alice"));
  LogCapture log;
  auto saved = save_proxy_settings_command(context(), {ProxyMode::Manual, "http://127.0.0.1:3128"});
  ASSERT_TRUE(saved) << saved.error();
  const auto starts = install.starts("alice");
  ASSERT_EQ(starts.size(), 2u);
  // Index 0 is the start made by the test, index 1 the restart. The URL was saved without a
  // trailing slash, so the server receives the normalised form.
  EXPECT_EQ(starts[1]["proxy"], (Json{{"mode", "manual"}, {"url", "http://127.0.0.1:3128/"}}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("module=network_proxy stage=save mode=manual duration_ms="));
  EXPECT_TRUE(lines[0].ends_with(" outcome=success"));
}

TEST_F(ProxySaveTest, ABusyServerKeepsTheOldSetting) {
  ASSERT_TRUE(install.start("alice"));
  // An active session is what makes alice's server count as busy.
  install.control("alice", {{"activeSession", {{"data", {{"id", "s"}}}}}});
  auto saved = save_proxy_settings_command(context(), {ProxyMode::Direct, ""});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "update_server_busy");
  // Nothing had been saved before, so keeping the old setting means that no file appears.
  EXPECT_FALSE(fs::exists(settings_path(install.home.string())));
  EXPECT_EQ(install.starts("alice").size(), 1u);
}

TEST_F(ProxySaveTest, AFailedRestartRestoresTheFileAndStartsEachServerOnceMore) {
  // This is the setting the rollback has to return to.
  ASSERT_TRUE(write_settings(install.home.string(), {ProxyMode::Direct, ""}));
  ASSERT_TRUE(install.start("alice"));
  ASSERT_TRUE(install.start("bob"));
  // bob's server refuses to start with a manual proxy; alice's starts with anything.
  install.control("bob", {{"failWhenProxyMode", "manual"}});
  LogCapture log;

  auto saved =
      save_proxy_settings_command(context(), {ProxyMode::Manual, "http://127.0.0.1:3128/"});
  ASSERT_FALSE(saved);
  // The save still reports failure although bob's server does come up again under the old setting.
  EXPECT_EQ(saved.error(), "update_server_recovery_failed");
  EXPECT_EQ(stored(), (ProxySettings{ProxyMode::Direct, ""}));

  const Json direct = {{"mode", "direct"}, {"url", ""}};
  const auto bob = install.bootstraps("bob");
  ASSERT_EQ(bob.size(), 3u);  // the first start, the refused one, and one with the old setting
  EXPECT_EQ(bob[1]["outcome"], "failed");
  EXPECT_EQ(bob[2]["outcome"], "started");
  EXPECT_EQ(bob[2]["proxy"], direct);
  // alice came back on the first try and is not bootstrapped again.
  EXPECT_EQ(install.bootstraps("alice").size(), 2u);
  EXPECT_EQ(install.starts("alice").size(), 2u);
  // The failed restart and the rollback share one line, with outcome=failure rather than the
  // outcome=rejected of a save refused at prepare.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(" outcome=failure"));
}

// A loopback HTTP proxy of our own: answers every request itself and remembers its first line.
class MiniProxy {
 public:
  // Answer replies and goes on to the next client. The other two hold their first client until
  // destruction, so such a proxy serves one connection only.
  enum class Behaviour { Answer, Silent, HeadThenStall };
  explicit MiniProxy(Behaviour behaviour) : behaviour_(behaviour) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at zero, so bind picks a free one and getsockname reads it back. Listening
    // starts before the constructor returns, so a client can connect even before the thread
    // accepts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is ready and all members, including those declared after
    // thread_, are constructed.
    thread_ = std::thread([this] { serve(); });
  }
  ~MiniProxy() {
    {
      // Setting the flag under the mutex stops serve() from missing the notification between
      // testing its predicate and going to sleep.
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    stopping_.notify_all();
    // The thread must be finished before the socket is closed, as it polls and accepts on that
    // descriptor.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to check stop_, so an idle proxy shuts down
      // promptly.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[1024];
      // A head may arrive in several reads, so collect until the blank line. If the client closes
      // early, whatever came is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before replying, so a client that has its answer can rely on requests() already
        // containing the request.
        std::lock_guard guard(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (behaviour_ == Behaviour::Answer) {
        // Refusing CONNECT means no tunnel is ever opened; other requests get 418, a status easily
        // recognised as this proxy's own.
        const std::string answer = head.starts_with("CONNECT ")
                                       ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                       : "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 5\r\n"
                                         "Connection: close\r\n\r\nteapot";
        (void)::write(client, answer.data(), answer.size());
      } else {
        if (behaviour_ == Behaviour::HeadThenStall) {
          // Promises 100 body bytes and sends 4, so a client that waits for the whole body gets
          // stuck.
          const std::string head =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nsome";
          (void)::write(client, head.data(), head.size());
        }
        // Stalls: the connection stays open and silent until the proxy is destroyed.
        std::unique_lock guard(mutex_);
        // Waiting releases the mutex, so requests() keeps working during a stall.
        stopping_.wait(guard, [this] { return stop_.load(); });
      }
      ::close(client);
    }
  }

  Behaviour behaviour_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the loops in serve() read it without holding the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  std::vector<std::string> requests_;
};

// The .invalid domain is reserved and never resolves, so a 418 can only have come through the
// proxy.
TEST(ProxyTest, GoesThroughTheProxyToAHostThatDoesNotResolve) {
  MiniProxy proxy(MiniProxy::Behaviour::Answer);
  auto env = resolve({ProxyMode::Manual, proxy.url()});
  ASSERT_TRUE(env);
  LogCapture log;
  auto result = run_proxy_test(*env, "http://unresolvable.invalid/status");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 418);
  EXPECT_GE(result->duration_ms, 0);
  EXPECT_EQ(test_result_to_json(*result).dump(),
            R"({"status":418,"durationMs":)" + std::to_string(result->duration_ms) + "}");
  // The full URL in the request line is the form sent to a proxy; a direct request would carry
  // just the path.
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"GET http://unresolvable.invalid/status HTTP/1.1"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "module=network_proxy stage=test dependency=zorvek_service operation=connect attempt=1 "
      "retry_count=0 duration_ms="));
  EXPECT_TRUE(log.lines()[0].ends_with(" outcome=success http_status=418"));
}

// The answer is taken when the response head is in: a body that never comes holds nothing.
TEST(ProxyTest, TheHeadIsTheAnswerWhateverTheBodyDoes) {
  MiniProxy stalling(MiniProxy::Behaviour::HeadThenStall);
  auto env = resolve({ProxyMode::Manual, stalling.url()});
  ASSERT_TRUE(env);
  LogCapture log;
  const auto begun = std::chrono::steady_clock::now();
  auto result =
      run_proxy_test(*env, "http://unresolvable.invalid/", std::chrono::milliseconds(2000));
  // Waiting for the body would use up the 2000 ms limit and overshoot this 1500 ms bound.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 503);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(" outcome=success http_status=503")) << log.lines()[0];
}

TEST(ProxyTest, FailuresWithoutAResponse) {
  MiniProxy answering(MiniProxy::Behaviour::Answer);
  MiniProxy silent(MiniProxy::Behaviour::Silent);
  struct Case {
    const char* name;
    ProxyEnvironment env;
    std::string target;
    const MiniProxy* proxy;
    const char* seen;  // the proxy's first request line, if it must see one
  };
  auto excluded = resolve({ProxyMode::Manual, answering.url()}).value();
  // The .invalid suffix covers the target host, so the request goes direct, fails at name lookup
  // and never reaches the proxy.
  set_proxy_env_var(excluded, "NO_PROXY", "localhost,.invalid");
  const std::vector<Case> cases = {
      {"direct to a host that does not resolve", direct_proxy_env(), "http://unresolvable.invalid/",
       nullptr, nullptr},
      {"excluded from the proxy", excluded, "http://unresolvable.invalid/", &answering, nullptr},
      {"https goes through CONNECT", resolve({ProxyMode::Manual, answering.url()}).value(),
       "https://unresolvable.invalid/", &answering, "CONNECT unresolvable.invalid:443 HTTP/1.1"},
      {"no answer in time", resolve({ProxyMode::Manual, silent.url()}).value(),
       "http://unresolvable.invalid/", &silent, "GET http://unresolvable.invalid/ HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Several cases share the answering proxy and its list keeps growing, so each case checks the
    // increase, not the total.
    const auto before = c.proxy ? c.proxy->requests().size() : 0;
    auto result = run_proxy_test(c.env, c.target, std::chrono::milliseconds(500));
    ASSERT_FALSE(result);
    // Failed lookup, refused tunnel and timeout all give the same code.
    EXPECT_EQ(result.error(), "network_proxy_test_failed");
    ASSERT_EQ(log.lines().size(), 1u);
    // This holds for the CONNECT case too: the proxy's 502 is not reported as the target's status.
    EXPECT_TRUE(log.lines()[0].ends_with(" outcome=failure http_status=none")) << log.lines()[0];
    if (c.proxy) {
      const auto seen = c.proxy->requests();
      ASSERT_EQ(seen.size(), before + (c.seen ? 1 : 0));
      if (c.seen) EXPECT_EQ(seen.back(), c.seen);
    }
  }
  // The target is plain http, yet the bad HTTPS_PROXY value is refused, so a variable is checked
  // even when it is not the one for the target's scheme.
  ProxyEnvironment bad;
  set_proxy_env_var(bad, "HTTPS_PROXY", "socks5://p:1");
  EXPECT_EQ(run_proxy_test(bad, "http://unresolvable.invalid/").error(), "network_proxy_invalid");
}

}  // namespace
