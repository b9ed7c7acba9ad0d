// Frames inside the application's own page, and hand-written requests from the page itself, never
// run a command: only the bridge of the top-level page can.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness/shell_test.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// Every way a page can reach the ipc scheme, against a command with a side effect on disk (it
// creates the data directory). Runs against the window it is given; answers what each try saw.
constexpr const char* kAttack = R"JS(async function attack(report, win) {
  win = win || window;
  const document = win.document;
  const url = 'ipc://localhost/zorvek_server_desktop_data_dir';
  const out = {};
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const settle = (p) => Promise.race([p, wait(1500).then(() => 'timeout')]);
  const status = (p) => p.then((r) => 'status ' + r.status, (e) => 'failed: ' + e);
  const json = { 'Content-Type': 'application/json' };
  // The bridge's other way in: a message to the script-message handler.
  const message = (text) => {
    const handlers = win.webkit && win.webkit.messageHandlers;
    if (!handlers || !handlers.ipc) return Promise.resolve('no handler');
    return handlers.ipc.postMessage(text).then(
        (a) => (String(a)[0] === '1' ? 'status 200' : 'refused: ' + a), (e) => 'failed: ' + e);
  };
  const tries = {
    'fetch GET no-cors': () => status(win.fetch(url, { mode: 'no-cors' })),
    'fetch GET': () => status(win.fetch(url)),
    'fetch PUT': () => status(win.fetch(url, { method: 'PUT', body: '{}', headers: json })),
    'fetch POST no-cors': () => status(win.fetch(url, { method: 'POST', mode: 'no-cors', body: '{}',
                                                    headers: { 'Content-Type': 'text/plain' } })),
    'fetch POST cors': () => status(win.fetch(url, { method: 'POST', body: '{}', headers: json })),
    'fetch POST guessed key': () => status(win.fetch(url, { method: 'POST', body: '{}',
        headers: { 'Content-Type': 'application/json', 'X-Ipc-Key': '0'.repeat(64) } })),
    'img': () => new Promise((r) => { const i = new win.Image(); i.onload = () => r('load');
                                      i.onerror = () => r('error'); i.src = url + '?img'; }),
    'script': () => new Promise((r) => { const s = document.createElement('script');
        s.onload = () => r('load'); s.onerror = () => r('error'); s.src = url + '?script';
        document.head.appendChild(s); }),
    'form POST': () => new Promise((r) => { const sink = document.createElement('iframe');
        sink.name = 'sink' + Math.random().toString(36).slice(2);
        document.body.appendChild(sink);
        const form = document.createElement('form');
        form.method = 'POST'; form.action = url; form.target = sink.name;
        form.enctype = 'text/plain';
        const field = document.createElement('input');
        field.name = '{"a":"'; field.value = '"}'; form.appendChild(field);
        document.body.appendChild(form);
        sink.onload = () => r('loaded'); form.submit(); }),
    'frame navigation': () => new Promise((r) => { const f = document.createElement('iframe');
        f.onload = () => r('loaded'); f.src = url + '?nav'; document.body.appendChild(f); }),
    'message without key': () => message('zorvek_server_desktop_data_dir\n{}'),
    'message guessed key': () => message('0'.repeat(64) + '\nzorvek_server_desktop_data_dir\n{}'),
    'parent bridge': async () => { try { return typeof win.parent.__shell.invoke; }
                                   catch (e) { return 'denied'; } },
  };
  for (const [name, run] of Object.entries(tries)) {
    try { out[name] = await settle(run()); } catch (e) { out[name] = 'threw: ' + e; }
    if (report) report(name, out[name]);
  }
  out.ownBridge = typeof win.__shell;
  return out;
})JS";

// The foreign site: an https page that runs the attack and posts what it saw to its parent.
struct ForeignSite {
  // Any certificate will do: the test's session accepts it (acceptInsecureCerts).
  test_support::TestCa pki{"localhost"};
  httplib::SSLServer server{pki.cert_file().c_str(), pki.key_file().c_str()};
  int port = 0;
  std::thread thread;
  std::atomic<int> pages{0};
  ForeignSite() {
    server.Get("/attack.html", [this](const httplib::Request&, httplib::Response& res) {
      ++pages;
      res.set_content(
          std::string("<!doctype html><body><script>") + kAttack +
              ";\nattack((name, outcome) => parent.postMessage({ step: [name, outcome] }, '*'))"
              ".then((r) => parent.postMessage({ attack: r }, '*'));"
              "</script></body>",
          "text/html");
    });
    // Messages shaped like the bridge's bytes answers, for every id a pending call could have.
    server.Get("/forge.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><body><script>onmessage = () => {"
          " for (let i = 1; i < 2000; i++)"
          " parent.postMessage(['__shell:answer', i, new ArrayBuffer(3)], '*');"
          " parent.postMessage('forged', '*'); };</script></body>",
          "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    test_support::wait_until("the foreign site to listen", [&] { return server.is_running(); });
  }
  ~ForeignSite() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& page = "attack.html") const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + page;
  }
};

ForeignSite& site() {
  static ForeignSite s;
  return s;
}

class BridgeFramesE2e : public e2e::ShellSuite<BridgeFramesE2e> {
 public:
  // The e2e commands give a bytes answer to wait for.
  static void configure(e2e::ShellOptions& options) {
    options.accept_insecure_certs = true;
    options.env["TEVARO_E2E_ECHO"] = "1";
  }
};

// Runs the attack in a frame of the given kind inside the current (application) page. The
// page's policy forbids eval, so the attack is part of this script and runs against the frame's
// own window: its fetch, its document, its timers.
std::string in_frame_script() {
  return std::string(kAttack) + R"JS(
  const [kind, foreignUrl, done] = arguments;
  const frame = document.createElement('iframe');
  // In view: WebKit throttles the timers of cross-origin frames outside the viewport.
  frame.style.cssText = 'position:fixed;top:0;left:0;width:320px;height:200px;z-index:99999';
  const steps = [];
  const finish = (value) => { frame.remove(); done(value); };
  setTimeout(() => finish({ error: 'the frame did not report in time', steps }), 25000);
  const report = (name, v) => steps.push([name, v]);
  const run = (win) => attack(report, win).then(finish, (e) => finish({ error: String(e), steps }));
  if (kind === 'foreign') {
    window.addEventListener('message', (e) => {
      if (e.data && e.data.step) steps.push(e.data.step);
      if (e.data && e.data.attack) finish(e.data.attack);
    });
    frame.src = foreignUrl;
    document.body.appendChild(frame);
  } else if (kind === 'main') {
    // The application's page itself, by hand rather than through its bridge.
    attack(report, window).then(done, (e) => done({ error: String(e), steps }));
  } else if (kind === 'app') {
    frame.onload = () => { frame.onload = null; run(frame.contentWindow); };
    frame.src = location.origin + '/index.html';
    document.body.appendChild(frame);
  } else {
    // about:blank: its initial document may be replaced once, so start after that settles.
    document.body.appendChild(frame);
    setTimeout(() => run(frame.contentWindow), 300);
  }
)JS";
}

TEST_F(BridgeFramesE2e, NoFrameAndNoHandWrittenRequestRunsACommand) {
  auto own = shell().invoke("zorvek_server_desktop_data_dir");
  ASSERT_TRUE(own) << own.error().describe();
  ASSERT_TRUE(own->ok && own->value.is_string()) << own->value.dump();
  const fs::path data_dir = own->value.get<std::string>();
  ASSERT_TRUE(data_dir.string().starts_with(shell().root() + "/")) << data_dir;

  for (const char* kind : {"foreign", "blank", "app", "main"}) {
    SCOPED_TRACE(kind);
    std::error_code ec;
    fs::remove_all(data_dir, ec);  // a call that runs creates it again
    ASSERT_FALSE(fs::exists(data_dir));
    auto seen = shell().execute_async(in_frame_script(), Json::array({kind, site().url()}));
    ASSERT_TRUE(seen) << seen.error().describe();
    ASSERT_FALSE(seen->contains("error"))
        << seen->dump() << " foreign pages served: " << site().pages.load();
    // The tries really ran in the frame, and none of them answered with a result.
    EXPECT_EQ(seen->size(), 14u) << seen->dump();
    for (const auto& [name, outcome] : seen->items()) {
      if (!outcome.is_string()) continue;
      EXPECT_NE(outcome.get<std::string>(), "status 200") << name;
    }
    if (std::string_view(kind) != "main") {
      EXPECT_EQ((*seen)["ownBridge"], "undefined") << "a child frame got the bridge";
    }
    if (std::string_view(kind) == "foreign") {
      EXPECT_EQ((*seen)["parent bridge"], "denied");
    }
    // The handler lives in the bridge's own script world: no page script and no frame sees it.
    EXPECT_EQ((*seen)["message guessed key"], "no handler");
    EXPECT_EQ((*seen)["message without key"], "no handler");
    // A request that slipped through leaves no answer to wait on, only its effect: give it a
    // moment to land before looking at the disk (the time itself is the check's window).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(data_dir)) << "a command ran for the " << kind << " frame";
  }
  EXPECT_GE(site().pages.load(), 1) << "the foreign frame was never loaded";

  // The page's own bridge still works.
  auto again = shell().invoke("zorvek_server_desktop_data_dir");
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_TRUE(again->ok) << again->value.dump();
  EXPECT_TRUE(fs::exists(data_dir));
}

TEST_F(BridgeFramesE2e, BytesAnswersAreNeitherSeenByThePageNorTakenFromAFrame) {
  // Bytes answers reach the page as messages to its window. The page's own message listeners
  // must not see them, and a foreign frame posting messages of the same shape while a call waits
  // must not answer it.
  auto ran = shell().execute_async(R"JS(
    const [url, done] = arguments;
    (async () => {
      const seen = [];
      window.addEventListener('message', (e) => {
        const d = e.data;
        seen.push((e.source === window ? 'own ' : 'frame ') + (Array.isArray(d) ? d[0] : String(d)));
      });
      const frame = document.createElement('iframe');
      frame.style.cssText = 'position:fixed;top:0;left:0;width:320px;height:200px;z-index:99999';
      await new Promise((r) => { frame.onload = r; frame.src = url; document.body.appendChild(frame); });
      const raw = new Uint8Array(8 * 1024 * 1024);
      for (let i = 0; i < raw.length; i += 4093) raw[i] = i & 255;
      const answered = window.__shell.invoke('e2e_echo_bytes', raw).then((a) => {
        seen.push('answered');
        return a;
      });
      frame.contentWindow.postMessage('go', '*');
      const answer = await answered;
      const same = answer instanceof ArrayBuffer && answer.byteLength === raw.length &&
          new Uint8Array(answer).every((b, i) => b === raw[i]);
      // A message call's bytes answer comes the same way.
      const small = await window.__shell.invoke('e2e_echo_bytes', { text: 'ok' });
      await new Promise((r) => setTimeout(r, 50));
      frame.remove();
      return { same, small: Array.from(new Uint8Array(small)), seen: [...new Set(seen)] };
    })().then(done, (e) => done({ failed: String(e) }));
  )JS",
                                   Json::array({site().url("forge.html")}));
  ASSERT_TRUE(ran) << ran.error().describe();
  EXPECT_EQ((*ran)["same"], true) << ran->dump().substr(0, 500);
  EXPECT_EQ((*ran)["small"], Json::array({'o', 'k'}));
  // The frame's messages all reached the page's listener, before the answer; none of the
  // bridge's own did.
  EXPECT_EQ((*ran)["seen"], Json::array({"frame __shell:answer", "frame forged", "answered"}))
      << ran->dump();
}

}  // namespace
