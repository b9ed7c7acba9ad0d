// A stand-in for the local runtime process that shares the runtime control store.
//
//   fake_local_runtime --root DIR --hold-lock MS
//       takes runtime/runtime.lock, prints "locked", holds it MS milliseconds, releases it,
//       prints "released" and exits.
//   fake_local_runtime --root DIR [--auth-scheme runtime_ticket|disabled] [--status N]
//                      [--lifetime-ms MS]
//       listens on 127.0.0.1 (a port the system picks), writes runtime/default.json under the
//       lock, prints "ready <port>", and answers POST /v1/skills/refresh: with "runtime_ticket"
//       the request must carry "Bearer <ticket>" signed HS256 with the text of the shared secret
//       in runtime/runtime-auth.json (read at each request), issuer "zorvek-host", audience
//       "zorvek-runtime", not expired. A good request gets --status (204), a bad one 401 with
//       the reason as body. Ends on SIGTERM, or by itself after --lifetime-ms (60000).
#include <httplib.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "server/processes/process_identity.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/json_strict.h"

namespace {

namespace store = server::runtime_control_store;

struct Options {
  std::string root;
  long hold_lock_ms = -1;
  std::string auth_scheme = "runtime_ticket";
  int status = 204;
  long lifetime_ms = 60000;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "fake_local_runtime: %s\n", message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--root")
      o.root = value;
    else if (arg == "--hold-lock")
      o.hold_lock_ms = std::stol(value);
    else if (arg == "--auth-scheme")
      o.auth_scheme = value;
    else if (arg == "--status")
      o.status = std::stoi(value);
    else if (arg == "--lifetime-ms")
      o.lifetime_ms = std::stol(value);
    else
      die("unknown option " + arg);
  }
  if (o.root.empty()) die("--root is required");
  return o;
}

// Checks one ticket the way the runtime does; the reason when it is refused.
std::optional<std::string> refuse_ticket(const std::string& authorization,
                                         const std::string& auth_path) {
  constexpr std::string_view bearer = "Bearer ";
  if (!authorization.starts_with(bearer)) return "no bearer ticket";
  const std::string ticket = authorization.substr(bearer.size());
  const auto first = ticket.find('.');
  const auto second = ticket.find('.', first == std::string::npos ? 0 : first + 1);
  if (first == std::string::npos || second == std::string::npos) return "ticket is not three parts";

  auto text = util::read_file(auth_path);
  if (!text) return "cannot read runtime-auth.json: " + text.error();
  auto auth = util::parse_strict(*text);
  if (!auth || !auth->is_object() || !auth->contains("shared_secret") ||
      !(*auth)["shared_secret"].is_string())
    return "runtime-auth.json has no shared_secret";
  const std::string secret = (*auth)["shared_secret"].get<std::string>();

  const std::string signing_input = ticket.substr(0, second);
  const std::string signature = util::base64url_encode(util::hmac_sha256(secret, signing_input));
  if (!util::constant_time_equal(signature, ticket.substr(second + 1))) return "bad signature";

  const auto decode = [](std::string_view part) -> std::optional<util::Json> {
    auto bytes = util::base64url_decode(part);
    if (!bytes) return std::nullopt;
    auto json = util::parse_strict(std::string(bytes->begin(), bytes->end()));
    if (!json || !json->is_object()) return std::nullopt;
    return *json;
  };
  auto header = decode(std::string_view(ticket).substr(0, first));
  auto claims = decode(std::string_view(ticket).substr(first + 1, second - first - 1));
  if (!header || !claims) return "ticket parts are not JSON objects";
  if (header->value("alg", "") != "HS256" || header->value("typ", "") != "JWT")
    return "unexpected header";
  if (claims->value("iss", "") != "zorvek-host") return "wrong issuer";
  if (claims->value("aud", "") != "zorvek-runtime") return "wrong audience";
  if (claims->value("sub", "").empty()) return "no subject";
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto iat = claims->value("iat", std::uint64_t{0});
  const auto exp = claims->value("exp", std::uint64_t{0});
  if (exp <= now) return "ticket expired";
  if (iat > now + 60 || exp - iat > 300) return "ticket lifetime out of range";
  return std::nullopt;
}

std::string endpoint_json(int port, const std::string& auth_scheme) {
  util::OrderedJson record = util::OrderedJson::object();
  const std::string now = store::current_timestamp();
  record["record_version"] = "v2";
  record["runtime_id"] = "fake-" + std::to_string(::getpid());
  record["pid"] = ::getpid();
  record["owner"] = "test";
  record["transport"] = "loopback_http";
  record["host"] = "127.0.0.1";
  record["port"] = port;
  record["base_url"] = "http://127.0.0.1:" + std::to_string(port);
  for (const char* absent :
       {"socket_path", "pipe_name", "config_path", "db_path", "runtime_launcher_path",
        "runtime_resource_dir", "runtime_version", "api_version", "app_version",
        "runtime_bundle_sha256", "service_environment"})
    record[absent] = nullptr;
  auto identity =
      server::processes::capture_process_identity(static_cast<std::uint32_t>(::getpid()));
  record["process_identity"] =
      identity && *identity ? server::processes::to_json(**identity) : util::OrderedJson(nullptr);
  record["recipe_algorithm_enabled"] = false;
  record["recipe_algorithm_base_url"] = nullptr;
  record["auth_scheme"] = auth_scheme;
  record["auth_ref"] = "runtime-auth.json";
  record["started_at"] = now;
  record["updated_at"] = now;
  return record.dump(2) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto runtime_store = store::RuntimeControlStore::with_root(options.root);

  if (options.hold_lock_ms >= 0) {
    auto lock = runtime_store.lock_with_timeout(std::chrono::seconds(10), "Fake");
    if (!lock) die(lock.error());
    say("locked");
    // Another process holding the lock for a while: that while is what the tests are about.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.hold_lock_ms));
    lock->release();
    say("released");
    return 0;
  }

  httplib::Server server;
  const std::string auth_path = runtime_store.auth_path.string();
  server.Post(
      "/v1/skills/refresh", [&](const httplib::Request& request, httplib::Response& response) {
        if (options.auth_scheme == "runtime_ticket") {
          if (auto reason = refuse_ticket(request.get_header_value("Authorization"), auth_path)) {
            response.status = 401;
            response.set_content(*reason, "text/plain");
            return;
          }
        }
        response.status = options.status;
      });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("cannot listen on 127.0.0.1");

  {
    auto lock = runtime_store.lock_with_timeout(std::chrono::seconds(10), "Fake");
    if (!lock) die(lock.error());
    auto written = util::atomic_write(runtime_store.endpoint_path.string(),
                                      endpoint_json(port, options.auth_scheme));
    if (!written) die(written.error());
  }

  std::thread lifetime([&] {
    // Ends by itself after its life, so a test that forgets it leaves nothing running.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.lifetime_ms));
    server.stop();
  });
  lifetime.detach();
  say("ready " + std::to_string(port));
  server.listen_after_bind();
  return 0;
}
