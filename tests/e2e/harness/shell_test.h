// GoogleTest fixture: one shell per test suite, shared by its tests (a start costs a second).
//
//   class ProxyE2e : public e2e::ShellSuite<ProxyE2e> {
//    public:
//     static void configure(e2e::ShellOptions& o) { o.env["SOME_VAR"] = "1"; }  // optional
//   };
//   TEST_F(ProxyE2e, SavesSettings) {
//     auto answer = shell().invoke("zorvek_network_proxy_get");
//     ASSERT_TRUE(answer) << answer.error().describe();
//   }
//
// Before each test the fixture restarts the shell if it died, and brings the window back to the
// application's entry page if a test navigated elsewhere. Only for e2e_tests (it needs gtest);
// TEVARO_SHELL_BINARY is defined there.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "harness/shell_session.h"

namespace e2e {

template <class Suite>
class ShellSuite : public ::testing::Test {
 public:
  // Suites hide this to change the options.
  static void configure(ShellOptions&) {}

  static void TearDownTestSuite() { slot().reset(); }

 protected:
  void SetUp() override {
    auto& session = slot();
    if (session && !session->alive()) session.reset();
    if (!session) {
      ShellOptions options;
#ifdef TEVARO_SHELL_BINARY
      options.shell_binary = TEVARO_SHELL_BINARY;
#endif
      Suite::configure(options);
      auto started = ShellSession::start(options);
      ASSERT_TRUE(started) << "shell did not start: " << started.error();
      session = std::move(*started);
    } else {
      auto back = session->ensure_app_page();
      ASSERT_TRUE(back) << "could not return to the application page: " << back.error().describe();
    }
  }

  ShellSession& shell() { return *slot(); }

  // Forces a fresh shell for the next test (e.g. after a test changed state on disk).
  static void restart_shell() { slot().reset(); }

 private:
  static std::unique_ptr<ShellSession>& slot() {
    static std::unique_ptr<ShellSession> session;
    return session;
  }
};

}  // namespace e2e
