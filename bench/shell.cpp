// The shell side by side with the platform's floor: two bare WebKitGTK programs of ours
// (floor_webkit: a custom URI scheme answered synchronously, and a script-message handler
// with reply), all driven the same way through WebKitWebDriver and run interleaved so that load
// on the machine falls on all three alike, each round starting with the next program (shell,
// scheme floor, handler floor; then scheme floor, handler floor, shell; ...): a program's place
// in the round moves its figures (the same build timed its trivial call at 480 us first and
// 400 us last in one run). Each figure is the median over the rounds. The calls and ten windows
// taken in turn also time a third floor, the handler floor with its handler in a script world of
// its own (as the shell keeps its handler out of the page's reach): what the shell costs beyond
// that isolation, with no target of its own. Run under a display (bench/run-bench.sh provides
// Xvfb and a session bus).
//   bench_shell [--rounds=N] [--calls=N] [--idle-ms=N] [--window-calls=N] [--turns=N]
//               [--launch-turns=N] [--variants=cpu-skia,cairo]
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/shell_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Settings {
  int rounds = 3;
  // Where the page's clock has 1 ms steps, calls are timed in batches of 50: 10,000 calls give
  // 200 batches, so the 99th percentile is the third slowest (of 40, it would be the slowest).
  int calls = 10000;
  int warmup = 100;
  int idle_ms = 2000;
  int window_calls = 500;  // per window, in the ten-window figures
  int turns = 7;           // counted turns of each program, in the figures taken in turn
  // Launches move the most from one to the next (the two floors, one program, had medians of
  // seven cold launches 15 % apart in one run), and take a few seconds each: more of them.
  int launch_turns = 15;
};

struct Program {
  std::string name;
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cache_dir;  // kept across rounds: the first launch is cold, later ones warm
  bool floor = false;
};

// Figures of one session of one program; a missing figure was not measured.
using Figures = std::map<std::string, double>;
// Every session's value of every figure, by program, then figure.
using Results = std::map<std::string, std::map<std::string, std::vector<double>>>;

// CPU time the hypervisor gave to others while this machine's CPUs wanted it (the "steal"
// column of /proc/stat), in CPU seconds: a run that lost much of it was timed on a disturbed
// machine. NaN where the kernel does not say.
double stolen_cpu_s() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double field[8] = {};
  if (!(stat >> cpu) || cpu != "cpu") return NAN;
  for (double& f : field)
    if (!(stat >> f)) return NAN;
  return field[7] / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int flag_value(std::string_view arg, std::string_view name, int fallback) {
  if (!arg.starts_with(name)) return fallback;
  arg.remove_prefix(name.size());
  int value = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  return (ec == std::errc() && end == arg.data() + arg.size() && value > 0) ? value : fallback;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(const std::vector<double>& values) {
  if (values.empty()) return NAN;
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- /proc ------------------------------------------------------------------------------------

// utime + stime in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is field 3, utime 14, stime 15.
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

std::optional<double> thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stod(line.substr(8));
  }
  return std::nullopt;
}

std::optional<double> pss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  }
  return std::nullopt;
}

struct Tree {
  pid_t ui = 0;
  std::vector<pid_t> web, network, others;
};

Tree tree_of(e2e::ShellSession& session) {
  Tree tree;
  if (auto pid = session.shell_pid()) tree.ui = *pid;
  for (const auto& p : session.shell_descendants()) {
    if (p.name.starts_with("WebKitWebProces"))
      tree.web.push_back(p.pid);
    else if (p.name.starts_with("WebKitNetworkPr"))
      tree.network.push_back(p.pid);
    else
      tree.others.push_back(p.pid);
  }
  return tree;
}

double sum_cpu(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += cpu_seconds(p).value_or(0);
  return total;
}

double sum_pss(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += pss_mib(p).value_or(0);
  return total;
}

// ---- one session ------------------------------------------------------------------------------

// Small helpers shared by the page scripts: payloads built in the page, one timed call.
constexpr std::string_view kPagePrelude = R"JS(
  const shell = window.__shell;
  const record = (i) => ({ id: i, name: 'item ' + i, done: (i % 3) === 0, tags: ['a', 'b'],
                           text: 'lorem ipsum dolor sit amet, consectetur adipiscing elit' });
  const jsonOf = (mib) => {
    const items = [];
    let size = 2;
    for (let i = 0; size < mib * 1048576; i++) {
      const r = record(i);
      items.push(r);
      size += JSON.stringify(r).length + 1;
    }
    return { items };
  };
  const timed = async (work) => {
    const t = performance.now();
    await work();
    return performance.now() - t;
  };
  const median = (v) => { v = v.slice().sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
)JS";

// From the program's spawn (its start time in /proc, 10 ms steps) to the end of the first
// page's load event (the page's own clock, in wall-clock time): the same two moments for every
// program, whatever each one's own start-up clock counts from.
std::optional<double> startup_from_spawn_ms(e2e::ShellSession& session) {
  auto pid = session.shell_pid();
  if (!pid) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(*pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is field 3, starttime field 22.
  if (fields.size() < 20) return std::nullopt;
  const double start_s = std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  timespec boot{}, wall{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const double boot_epoch_ms =
      (wall.tv_sec - boot.tv_sec) * 1e3 + (wall.tv_nsec - boot.tv_nsec) / 1e6;
  auto loaded = session.execute(
      "const n = performance.getEntriesByType('navigation')[0];"
      "return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : null;");
  if (!loaded || !loaded->is_number()) return std::nullopt;
  return loaded->get<double>() - (boot_epoch_ms + start_s * 1e3);
}

std::string renderer_of(const e2e::ShellSession& session) {
  // The floor names the renderer GTK gave its window; the shell runs on the same GTK under
  // the same display and environment, so GTK makes the same choice for it.
  constexpr std::string_view kKey = "floor: renderer ";
  const std::string out = session.output();
  auto at = out.find(kKey);
  if (at == std::string::npos) return {};
  at += kKey.size();
  auto end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool run_page(e2e::ShellSession& session, std::string_view body, const Json& args, Json& out,
              std::string& error) {
  std::string script(kPagePrelude);
  script += body;
  auto reply = session.execute_async(script, args);
  if (!reply) {
    error = reply.error().describe();
    return false;
  }
  if (reply->is_object() && reply->contains("error")) {
    error = (*reply)["error"].dump();
    return false;
  }
  out = std::move(*reply);
  return true;
}

// What a session's notes say when the page's clock is too coarse to time single calls.
constexpr std::string_view kBatchNote = " calls timed in batches of 50 (page clock step);";

void measure_trivial(e2e::ShellSession& session, const Settings& settings, Figures& f,
                     std::string& notes) {
  // The clock's step decides between timing each call and timing small batches.
  constexpr std::string_view kScript = R"JS(
    const [command, warmup, calls, done] = arguments;
    (async () => {
      let step = Infinity;
      for (let t0 = performance.now(), last = t0, now = t0; now - t0 < 30; ) {
        now = performance.now();
        if (now > last) { step = Math.min(step, now - last); last = now; }
      }
      let resolved = 0;
      const once = () => shell.invoke(command).then(() => resolved++);
      for (let i = 0; i < warmup; i++) await once();
      resolved = 0;
      // A coarse clock (1 ms steps here) times batches of 50: 20 us per call resolution.
      const batch = step <= 0.02 ? 1 : 50;
      const samples = [];
      const begin = performance.now();
      for (let i = 0; i < calls; i += batch) {
        const n = Math.min(batch, calls - i);
        const t = performance.now();
        for (let j = 0; j < n; j++) await once();
        samples.push((performance.now() - t) / n);
      }
      done({ samples, total: performance.now() - begin, resolved, batch });
    })().catch((e) => done({ error: String(e) }));
  )JS";
  Tree tree = tree_of(session);
  std::vector<pid_t> ui{tree.ui};
  const double ui0 = sum_cpu(ui), web0 = sum_cpu(tree.web);
  Json r;
  std::string error;
  if (!run_page(session, kScript,
                Json::array({"zorvek_server_service_endpoints", settings.warmup, settings.calls}),
                r, error)) {
    notes += " trivial: " + error + ";";
    return;
  }
  const double ui1 = sum_cpu(ui), web1 = sum_cpu(tree.web);
  const int calls = r["resolved"].get<int>();
  if (calls != settings.calls) notes += " trivial: " + std::to_string(calls) + " resolved;";
  std::vector<double> us;
  for (const auto& s : r["samples"]) us.push_back(s.get<double>() * 1000.0);
  const double total_ms = r["total"].get<double>();
  f["trivial median us"] = percentile(us, 50);
  f["trivial p99 us"] = percentile(us, 99);
  f["trivial slowest batch us"] = percentile(us, 100);
  f["trivial calls/s"] = total_ms > 0 ? settings.calls / (total_ms / 1000.0) : NAN;
  // Warm-up calls are outside the CPU window's division on purpose: they are few, and the
  // window must enclose the whole script.
  const double n = settings.calls + settings.warmup;
  f["cpu/call UI us"] = (ui1 - ui0) * 1e6 / n;
  f["cpu/call web us"] = (web1 - web0) * 1e6 / n;
  if (r["batch"].get<int>() != 1) notes += kBatchNote;
}

void measure_payloads(e2e::ShellSession& session, const std::string& file, Figures& f,
                      std::string& notes) {
  constexpr std::string_view kScript = R"JS(
    const [file, done] = arguments;
    (async () => {
      const out = {};
      for (const [mib, reps] of [[1, 5], [20, 3]]) {
        const payload = jsonOf(mib);
        const times = [];
        for (let i = 0; i < reps; i++) {
          let back;
          times.push(await timed(async () => { back = await shell.invoke('e2e_echo', payload); }));
          if (!back || !back.json || back.json.items.length !== payload.items.length)
            throw new Error('echo of ' + mib + ' MiB came back different');
        }
        out['json echo ' + mib + ' MiB ms'] = median(times);
      }
      // A string argument page -> native with a small answer.
      const big = 'x'.repeat(20 * 1048576);
      let times = [];
      for (let i = 0; i < 3; i++)
        times.push(await timed(() => shell.invoke('release_html_preview', { id: big }).catch(() => {})));
      out['20 MiB string arg ms'] = median(times);
      // Raw bytes: page -> native with a small answer, then both ways.
      const bytes = new Uint8Array(20 * 1048576);
      for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
      times = [];
      for (let i = 0; i < 3; i++)
        times.push(await timed(() => shell.invoke('release_html_preview', bytes).catch(() => {})));
      out['20 MiB raw to native ms'] = median(times);
      times = [];
      // The shell's "e2e_echo" describes the call (base64 body among its headers); its bytes
      // echo answers the bytes themselves, as the floor's echo does.
      const echoBytes = shell.metadata.productName ? 'e2e_echo_bytes' : 'e2e_echo';
      for (let i = 0; i < 3; i++) {
        let back;
        times.push(await timed(async () => { back = await shell.invoke(echoBytes, bytes); }));
        const length = back instanceof ArrayBuffer ? back.byteLength : -1;
        if (length !== bytes.length) throw new Error('raw echo came back with ' + length + ' bytes');
      }
      out['20 MiB raw both ways ms'] = median(times);
      // A 20 MiB file into the page: the shell's preview answer (base64 in JSON, as the page
      // expects it) against the floor handing over the bytes themselves.
      const isShell = !!shell.metadata.productName;
      const fileBytes = 20 * 1048576;
      times = [];
      for (let i = 0; i < 3; i++) {
        let back;
        times.push(await timed(async () => {
          back = await (isShell ? shell.invoke('read_artifact_file', { path: file })
                                : shell.invoke('read_file', { path: file }));
        }));
        const ok = isShell ? back && back.base64 && back.base64.length === Math.ceil(fileBytes / 3) * 4
                           : back instanceof ArrayBuffer && back.byteLength === fileBytes;
        if (!ok) throw new Error('the file read came back as ' + (back instanceof ArrayBuffer
            ? back.byteLength + ' bytes' : String(JSON.stringify(back)).slice(0, 200)));
      }
      out['20 MiB file read ms'] = median(times);
      // A 20 MiB preview registration (exactly the largest the shell takes), on its own and
      // with a cheap call sent right behind it. A refusal fails the figure: it would time the
      // refusal, not the registration.
      const html = '<p>' + 'y'.repeat(20 * 1048576 - 7) + '</p>';
      const register = async () => {
        const id = await shell.invoke('register_html_preview', { html });
        if (isShell) {
          if (typeof id !== 'string' || !id) throw new Error('the preview was not registered: ' + JSON.stringify(id));
          await shell.invoke('release_html_preview', { id });
        }
      };
      times = [];
      for (let i = 0; i < 3; i++) times.push(await timed(register));
      out['20 MiB preview registration ms'] = median(times);
      times = [];
      for (let i = 0; i < 3; i++) {
        const heavy = register();
        times.push(await timed(() => shell.invoke('zorvek_server_service_endpoints')));
        await heavy;
      }
      out['cheap call behind 20 MiB preview ms'] = median(times);
      // A 20 MiB string stored and read back (the floor keeps the body text and answers it).
      const value = 'z'.repeat(20 * 1048576);
      const rid = isShell ? await shell.invoke('plugin:store|load', { path: 'bench-store.json' }) : 1;
      const setTimes = [], getTimes = [];
      for (let i = 0; i < 3; i++) {
        setTimes.push(await timed(() => shell.invoke('plugin:store|set', { rid, key: 'big', value })));
        let back;
        getTimes.push(await timed(async () => { back = await shell.invoke('plugin:store|get', { rid, key: 'big' }); }));
        const length = typeof back === 'string' ? back.length : (back && back.value ? back.value.length : -1);
        if (length !== value.length) throw new Error('the stored value came back with ' + length + ' characters');
      }
      if (isShell) await shell.invoke('plugin:store|delete', { rid, key: 'big' });
      out['20 MiB store set ms'] = median(setTimes);
      out['20 MiB store read-back ms'] = median(getTimes);
      done(out);
    })().catch((e) => done({ error: String(e) }));
  )JS";
  Json r;
  std::string error;
  if (!run_page(session, kScript, Json::array({file}), r, error)) {
    notes += " payloads: " + error + ";";
    return;
  }
  for (const auto& [k, v] : r.items())
    if (v.is_number()) f[k] = v.get<double>();
}

// Ten windows calling at once: each runs the same number of trivial calls back to back, all
// starting at one wall-clock moment; the figure is all calls over the time from that moment to
// the last answer. The page opens the nine extra windows with the same command everywhere (the
// shell's are meeting windows, which may call plugin:app|name). Every window is driven through
// the one WebDriver session, switching between them.
constexpr int kWindows = 10;
// Every window has the same size in all programs: the floor's (it takes it as --width and
// --height for all its windows). At the shell's default size for a new window (800x600) the page
// overflows, and its overlay scrollbar, shown and faded again around the switches between the
// windows, has all ten pages and the UI process drawing frames for seconds (software GL under
// Xvfb): the figure would time that drawing, not the calls.
constexpr int kWindowWidth = 1440, kWindowHeight = 900;

std::vector<std::string> window_handles(e2e::ShellSession& session) {
  auto h = session.driver().request("GET", "/session/" + session.driver().session_id() +
                                               "/window/handles",
                                    nullptr, 10s);
  return h && h->is_array() ? h->get<std::vector<std::string>>() : std::vector<std::string>{};
}

bool switch_window(e2e::ShellSession& session, const std::string& handle) {
  return session.driver()
      .request("POST", "/session/" + session.driver().session_id() + "/window",
               Json{{"handle", handle}}, 10s)
      .has_value();
}

e2e::ShellOptions options_for(const Program& program, const std::string& cache_dir) {
  e2e::ShellOptions options;
  options.shell_binary = program.binary;
  options.shell_args = program.args;
  options.env = program.env;
  options.env["XDG_CACHE_HOME"] = cache_dir;
  options.script_timeout = 120s;
  return options;
}

// The ten windows of one session: the page's and the nine it opened.
struct ManyWindows {
  std::string main;
  std::vector<std::string> handles;
};

std::optional<ManyWindows> open_many_windows(e2e::ShellSession& session, std::string& notes) {
  auto main_handle = session.driver().request(
      "GET", "/session/" + session.driver().session_id() + "/window", nullptr, 10s);
  if (!main_handle || !main_handle->is_string()) {
    notes += " windows: no current window;";
    return std::nullopt;
  }
  for (int i = 1; i < kWindows; ++i) {
    auto opened = session.invoke("plugin:webview|create_webview_window",
                                 {{"label", "meeting-bench-" + std::to_string(i)},
                                  {"width", kWindowWidth},
                                  {"height", kWindowHeight}});
    if (!opened || !opened->ok) {
      notes += " windows: could not open a window;";
      return std::nullopt;
    }
  }
  ManyWindows windows{main_handle->get<std::string>(), {}};
  e2e::wait_until(
      [&] {
        windows.handles = window_handles(session);
        return windows.handles.size() >= kWindows;
      },
      30s);
  if (windows.handles.size() < kWindows) {
    notes += " windows: " + std::to_string(windows.handles.size()) + " driven;";
    return std::nullopt;
  }
  for (const auto& h : windows.handles)
    if (!switch_window(session, h) || !session.wait_for_page(true, 30s)) {
      notes += " windows: a page did not load;";
      return std::nullopt;
    }
  return windows;
}

void close_many_windows(e2e::ShellSession& session, bool is_shell, const ManyWindows& windows) {
  switch_window(session, windows.main);
  if (is_shell)
    for (int i = 1; i < kWindows; ++i)
      (void)session.invoke("plugin:window|destroy",
                           {{"label", "meeting-bench-" + std::to_string(i)}});
}

// One burst: every window makes `calls` calls, all from one moment on. Calls per second over
// the time from that moment to the last answer, and every call's time.
struct Burst {
  double calls_per_s = NAN;
  std::vector<double> us;
};

std::optional<Burst> run_burst(e2e::ShellSession& session, const ManyWindows& windows,
                               int calls, std::string& notes) {
  constexpr std::string_view kArm = R"JS(
    const [at, calls] = arguments;
    window.__many = null;
    const run = async () => {
      const shell = window.__shell;
      const samples = [];
      const begin = Date.now();
      for (let i = 0; i < calls; i++) {
        const t = performance.now();
        await shell.invoke('plugin:app|name');
        samples.push(performance.now() - t);
      }
      window.__many = { begin, end: Date.now(), samples };
    };
    setTimeout(() => run().catch((e) => { window.__many = { error: String(e) }; }),
               Math.max(0, at - Date.now()));
    return true;
  )JS";
  // Late enough for every window to be armed first.
  const auto now_ms = [] {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  };
  // Arming one takes a switch and a script.
  const auto arm_begin = Clock::now();
  if (!switch_window(session, windows.handles.back()) || !session.execute("return true;")) {
    notes += " windows: not armed;";
    return std::nullopt;
  }
  const double arm_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - arm_begin).count();
  const double at = now_ms() + 500.0 + 3 * arm_ms * kWindows;
  for (const auto& h : windows.handles)
    if (!switch_window(session, h) || !session.execute(kArm, Json::array({at, calls}))) {
      notes += " windows: not armed;";
      return std::nullopt;
    }
  if (now_ms() > at) notes += " windows: armed too late, the start is staggered;";
  double first = INFINITY, last = 0;
  Burst burst;
  for (const auto& h : windows.handles) {
    if (!switch_window(session, h)) return std::nullopt;
    Json r;
    e2e::wait_until(
        [&] {
          auto v = session.execute("return window.__many;");
          if (!v || v->is_null()) return false;
          r = *v;
          return true;
        },
        120s, 50ms);
    if (!r.is_object() || r.contains("error")) {
      notes += " windows: " + (r.is_object() ? r["error"].dump() : std::string("no result")) + ";";
      return std::nullopt;
    }
    first = std::min(first, r["begin"].get<double>());
    last = std::max(last, r["end"].get<double>());
    for (const auto& v : r["samples"]) burst.us.push_back(v.get<double>() * 1000.0);
  }
  const double total_s = (last - std::max(first, at)) / 1000.0;
  if (total_s > 0) burst.calls_per_s = burst.us.size() / total_s;
  return burst;
}

void measure_many_windows(e2e::ShellSession& session, bool is_shell, int calls, Figures& f,
                          std::string& notes) {
  auto windows = open_many_windows(session, notes);
  if (!windows) return;
  auto burst = run_burst(session, *windows, calls, notes);
  close_many_windows(session, is_shell, *windows);
  if (!burst) return;
  f["10 windows calls/s"] = burst->calls_per_s;
  f["10 windows call p99 us"] = percentile(burst->us, 99);
}

// Every program's session open at once, for the figures taken in turn. The machine here has
// slower and faster stretches minutes long, and one program's figure moved 2x between the rounds
// of one run: in turns, a measurement of each program comes within seconds of the others'. A
// program idles while the others are measured.
struct OpenProgram {
  const Program* program;
  std::unique_ptr<e2e::ShellSession> session;
};

std::vector<OpenProgram> open_all(const std::vector<const Program*>& programs) {
  std::vector<OpenProgram> open;
  for (const Program* program : programs) {
    auto started = e2e::ShellSession::start(options_for(*program, program->cache_dir));
    if (!started) {
      std::printf("  in turn: %s not started: %s\n", program->name.c_str(),
                  started.error().substr(0, 300).c_str());
      return {};
    }
    open.push_back(OpenProgram{program, std::move(*started)});
  }
  return open;
}

// Turn 0 is not counted: it runs each page's calls for the first time, before the script
// engine has compiled them (and launches each program once more before the counted ones). Each
// turn starts with the next program; `measure(i, counted)` measures programs[i] and says what
// it found.
template <class Measure>
void in_turns(const std::vector<const Program*>& programs, int turns, const char* what,
              Measure measure) {
  for (int turn = 0; turn <= turns; ++turn) {
    const double stolen_before = stolen_cpu_s();
    std::printf("  %s in turn %d%s", what, turn, turn ? "" : " (warm-up)");
    for (std::size_t place = 0; place < programs.size(); ++place) {
      const std::size_t i = (place + turn) % programs.size();
      std::printf("  %s %s", programs[i]->name.c_str(), measure(i, turn > 0).c_str());
    }
    std::printf(" (%.1f CPU s stolen)\n", stolen_cpu_s() - stolen_before);
    std::fflush(stdout);
  }
}

std::vector<const Program*> programs_of(const std::vector<OpenProgram>& open) {
  std::vector<const Program*> programs;
  for (const auto& o : open) programs.push_back(o.program);
  return programs;
}

std::string in_turn(const std::string& figure) { return figure + ", in turn"; }

// A launch timed from spawn, with the program's own shader cache or, cold, with one that is
// thrown away (no shaders compiled yet).
std::optional<double> launch(const Program& program, const std::string& cache) {
  std::optional<double> ms;
  auto started = e2e::ShellSession::start(options_for(program, cache));
  if (started) {
    ms = startup_from_spawn_ms(**started);
    (*started)->stop();
  } else {
    std::printf("  launch of %s failed: %s\n", program.name.c_str(),
                started.error().substr(0, 300).c_str());
  }
  return ms;
}

std::optional<double> launch_cold(const Program& program, const std::string& scratch) {
  const std::string cache = scratch + "/cache-cold";
  fs::create_directories(cache);
  auto ms = launch(program, cache);
  std::error_code ec;
  fs::remove_all(cache, ec);
  return ms;
}

// Cold and warm launches again, in turn: each turn launches each program cold, then warm.
void measure_launches_in_turn(const std::vector<const Program*>& programs, const Settings& settings,
                              const std::string& scratch, Results& results) {
  in_turns(programs, settings.launch_turns, "launches", [&](std::size_t i, bool counted) {
    const Program& program = *programs[i];
    auto cold = launch_cold(program, scratch);
    auto warm = launch(program, program.cache_dir);
    if (counted && cold) results[program.name][in_turn("start-up cold ms")].push_back(*cold);
    if (counted && warm) results[program.name][in_turn("start-up from spawn ms")].push_back(*warm);
    char line[64];
    std::snprintf(line, sizeof line, "%.0f/%.0f ms", cold.value_or(NAN), warm.value_or(NAN));
    return std::string(line);
  });
}

// The trivial call and the payload figures again, in turn. Each figure taken in turn is the
// median of its counted turns.
void measure_calls_in_turn(std::vector<OpenProgram>& open, const Settings& settings,
                           const std::string& file, Results& results) {
  in_turns(programs_of(open), settings.turns, "calls", [&](std::size_t i, bool counted) {
    OpenProgram& o = open[i];
    Figures f;
    std::string notes;
    measure_trivial(*o.session, settings, f, notes);
    measure_payloads(*o.session, file, f, notes);
    if (counted)
      for (const auto& [k, v] : f)
        if (!std::isnan(v)) results[o.program->name][in_turn(k)].push_back(v);
    char line[64];
    std::snprintf(line, sizeof line, "%.0f us", f.count("trivial median us") ? f["trivial median us"] : NAN);
    // The clock's batch note is the same every time.
    if (auto at = notes.find(kBatchNote); at != std::string::npos) notes.erase(at, kBatchNote.size());
    return line + notes;
  });
}

// Ten windows again, in turn: all programs' ten windows open, one burst each per turn.
void measure_windows_in_turn(std::vector<OpenProgram>& open, const Settings& settings,
                             Results& results) {
  std::vector<ManyWindows> windows;
  const auto close_all = [&] {
    for (std::size_t i = 0; i < windows.size(); ++i)
      close_many_windows(*open[i].session, !open[i].program->floor, windows[i]);
  };
  for (auto& o : open) {
    std::string notes;
    auto opened = open_many_windows(*o.session, notes);
    if (!opened) {
      std::printf("  in turn: %s:%s\n", o.program->name.c_str(), notes.c_str());
      close_all();
      return;
    }
    windows.push_back(std::move(*opened));
  }
  in_turns(programs_of(open), settings.turns, "10 windows", [&](std::size_t i, bool counted) {
    OpenProgram& o = open[i];
    std::string notes;
    auto burst = run_burst(*o.session, windows[i], settings.window_calls, notes);
    if (counted && burst && !std::isnan(burst->calls_per_s)) {
      results[o.program->name][in_turn("10 windows calls/s")].push_back(burst->calls_per_s);
      results[o.program->name][in_turn("10 windows call p99 us")].push_back(
          percentile(burst->us, 99));
    }
    char line[32];
    std::snprintf(line, sizeof line, "%.0f", burst ? burst->calls_per_s : NAN);
    return line + notes;
  });
  close_all();
}

// A CSS animation running for a few seconds: the frames the page got and what each cost the
// UI and web processes (the title bar and the window's frame are drawn with every frame).
void measure_animation(e2e::ShellSession& session, Figures& f, std::string& notes) {
  constexpr std::string_view kScript = R"JS(
    const [ms, done] = arguments;
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:60px;width:200px;height:200px;' +
        'background:linear-gradient(45deg,#8c4,#48c);will-change:transform;';
    document.body.appendChild(box);
    box.animate([{ transform: 'translateX(0) rotate(0deg)' },
                 { transform: 'translateX(800px) rotate(360deg)' }],
                { duration: 1000, iterations: Infinity });
    let frames = 0;
    const begin = performance.now();
    const tick = () => {
      frames++;
      if (performance.now() - begin < ms) requestAnimationFrame(tick);
      else { box.remove(); done({ frames, ms: performance.now() - begin }); }
    };
    requestAnimationFrame(tick);
  )JS";
  Tree tree = tree_of(session);
  std::vector<pid_t> ui{tree.ui};
  const double ui0 = sum_cpu(ui), web0 = sum_cpu(tree.web);
  Json r;
  std::string error;
  if (!run_page(session, kScript, Json::array({3000}), r, error)) {
    notes += " animation: " + error + ";";
    return;
  }
  const double ui1 = sum_cpu(ui), web1 = sum_cpu(tree.web);
  const double frames = r["frames"].get<double>();
  if (frames <= 0) return;
  f["animation frames/s"] = frames / (r["ms"].get<double>() / 1000.0);
  f["animation CPU/frame UI ms"] = (ui1 - ui0) * 1e3 / frames;
  f["animation CPU/frame web ms"] = (web1 - web0) * 1e3 / frames;
}

void measure_memory(e2e::ShellSession& session, const Settings& settings, Figures& f) {
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.idle_ms));
  Tree tree = tree_of(session);
  const double ui = pss_mib(tree.ui).value_or(NAN);
  const double web = sum_pss(tree.web), network = sum_pss(tree.network),
               others = sum_pss(tree.others);
  f["idle PSS UI MiB"] = ui;
  f["idle PSS web MiB"] = web;
  f["idle PSS network MiB"] = network;
  f["idle PSS tree MiB"] = ui + web + network + others;
  f["idle threads UI"] = thread_count(tree.ui).value_or(NAN);
}

Figures run_session(const Program& program, const Settings& settings, const std::string& file,
                    std::string& renderer, std::string& notes) {
  Figures f;
  auto started = e2e::ShellSession::start(options_for(program, program.cache_dir));
  if (!started) {
    notes += " not started: " + started.error().substr(0, 300) + ";";
    return f;
  }
  auto& session = **started;
  if (auto ms = startup_from_spawn_ms(session)) f["start-up from spawn ms"] = *ms;
  f["start-up seen from driver ms"] = std::chrono::duration<double, std::milli>(
                                          session.page_ready_at() - session.session_requested_at())
                                          .count();
  if (renderer.empty() && program.floor) {
    session.wait_for_output("floor: renderer ", 5s);
    renderer = renderer_of(session);
  }
  measure_memory(session, settings, f);
  measure_trivial(session, settings, f, notes);
  measure_animation(session, f, notes);
  measure_payloads(session, file, f, notes);
  measure_many_windows(session, !program.floor, settings.window_calls, f, notes);
  session.stop();
  return f;
}

// ---- report -----------------------------------------------------------------------------------

struct Row {
  std::string figure;
  std::string target;           // how the ratio is read
  bool against_faster = false;  // ratio to the faster floor instead of the scheme floor
  bool higher_is_better = false;
};

const std::vector<Row> kRows = {
    {"trivial median us", "<= 1.0x faster floor", true},
    {"trivial p99 us", "", true},
    {"trivial slowest batch us", "", true},
    {"trivial calls/s", "", true, true},
    {"10 windows calls/s", ">= 0.9x faster floor", true, true},
    {"10 windows call p99 us", "", true},
    {"animation frames/s", "", true, true},
    {"animation CPU/frame UI ms", "", true},
    {"animation CPU/frame web ms", "", true},
    {"cpu/call UI us", "<= 1.1x", false},
    {"cpu/call web us", "<= 1.1x", false},
    {"json echo 1 MiB ms", "<= 1.2x scheme floor"},
    {"json echo 20 MiB ms", "<= 1.2x scheme floor"},
    {"20 MiB string arg ms", ""},
    {"20 MiB raw to native ms", ""},
    {"20 MiB raw both ways ms", ""},
    {"20 MiB file read ms", "<= 1.2x"},
    {"start-up from spawn ms", "<= 1.1x (warm)"},
    {"start-up seen from driver ms", ""},
    {"start-up cold ms", "<= 1.1x"},
    {"idle PSS UI MiB", ""},
    {"idle PSS web MiB", ""},
    {"idle PSS network MiB", ""},
    {"idle PSS tree MiB", "<= 1.05x"},
    {"idle threads UI", "only as many as the work needs"},
    {"20 MiB preview registration ms", "<= 1.2x faster floor", true},
    {"cheap call behind 20 MiB preview ms", "at the floor", true},
    {"20 MiB store set ms", "", true},
    {"20 MiB store read-back ms", "", true},
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string_view> variant_lists;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    settings.rounds = flag_value(arg, "--rounds=", settings.rounds);
    settings.calls = flag_value(arg, "--calls=", settings.calls);
    settings.idle_ms = flag_value(arg, "--idle-ms=", settings.idle_ms);
    settings.window_calls = flag_value(arg, "--window-calls=", settings.window_calls);
    settings.turns = flag_value(arg, "--turns=", settings.turns);
    settings.launch_turns = flag_value(arg, "--launch-turns=", settings.launch_turns);
    if (arg.starts_with("--variants=")) variant_lists.push_back(arg.substr(11));
  }
  if (const char* v = std::getenv("TEVARO_BENCH_SHELL_VARIANTS")) variant_lists.push_back(v);
  if (const char* rounds = std::getenv("TEVARO_BENCH_ROUNDS"))
    settings.rounds = flag_value(std::string("--rounds=") + rounds, "--rounds=", settings.rounds);

  char pattern[] = "/tmp/tevaro-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string scratch = pattern;
  const std::string web_dir = TEVARO_WEB_DIR;
  const std::string width = "--width=" + std::to_string(kWindowWidth);
  const std::string height = "--height=" + std::to_string(kWindowHeight);
  std::vector<Program> programs = {
      {"shell",
       TEVARO_SHELL_BINARY,
       {"--automation"},
       {{"TEVARO_E2E_ECHO", "1"}, {"TEVARO_LOG_STARTUP_TIMING", "1"}},
       scratch + "/cache-shell"},
      {"scheme floor",
       TEVARO_FLOOR_BINARY,
       {"--automation", "--mode=scheme", "--root=" + web_dir, width, height},
       {},
       scratch + "/cache-scheme",
       true},
      {"handler floor",
       TEVARO_FLOOR_BINARY,
       {"--automation", "--mode=handler", "--root=" + web_dir, width, height},
       {},
       scratch + "/cache-handler",
       true},
  };
  const Program isolated{"isolated floor",
                         TEVARO_FLOOR_BINARY,
                         {"--automation", "--mode=isolated", "--root=" + web_dir, width, height},
                         {},
                         scratch + "/cache-isolated",
                         true};
  fs::create_directories(isolated.cache_dir);
  // Extra shell runs with one renderer setting changed, interleaved with the others:
  // --variants=cpu-skia,cairo (WebKit's CPU rendering, GTK's cairo renderer).
  const std::map<std::string, std::pair<std::string, std::string>> kVariants = {
      {"cpu-skia", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}},
      {"cairo", {"GSK_RENDERER", "cairo"}}};
  std::vector<std::string> variants;
  for (std::string_view list : variant_lists) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string name(list.substr(0, comma));
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      auto it = kVariants.find(name);
      if (it == kVariants.end()) {
        std::fprintf(stderr, "bench_shell: unknown variant %s\n", name.c_str());
        return 2;
      }
      Program shell = programs[0];
      shell.name = "shell " + name;
      shell.env[it->second.first] = it->second.second;
      shell.cache_dir = scratch + "/cache-" + name;
      programs.push_back(shell);
      variants.push_back(shell.name);
    }
  }
  for (const auto& p : programs) fs::create_directories(p.cache_dir);
  // The file the read figure fetches: random bytes, so nothing along the way compresses them.
  const std::string file = scratch + "/big.pdf";
  {
    std::string bytes(20u * 1024 * 1024, '\0');
    std::uint32_t x = 7;
    for (auto& c : bytes) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    std::ofstream(file, std::ios::binary) << bytes;
  }

  std::printf(
      "side by side, %d rounds interleaved (shell, scheme floor, handler floor; each round "
      "starts with the next), %d trivial calls per round; GSK_RENDERER=%s\n",
      settings.rounds, settings.calls,
      std::getenv("GSK_RENDERER") ? std::getenv("GSK_RENDERER") : "(unset: GTK's choice)");
  std::fflush(stdout);

  // One unmeasured launch of each program first: the system's file cache then holds WebKit's
  // libraries for all three alike, and round 1 still starts with an empty shader cache.
  for (const auto& program : programs) launch_cold(program, scratch);

  Results results;
  std::map<std::string, std::string> renderers;
  bool ok = true;
  for (int round = 1; round <= settings.rounds; ++round) {
    for (std::size_t place = 0; place < programs.size(); ++place) {
      const auto& program = programs[(place + round - 1) % programs.size()];
      std::string notes;
      auto started = Clock::now();
      const double stolen_before = stolen_cpu_s();
      // Round 1 starts with an empty cache (shaders compiled afresh); later rounds are warm, and
      // each of them also times one cold launch of its own, so the cold figure is a median too.
      if (round > 1)
        if (auto ms = launch_cold(program, scratch)) results[program.name]["start-up cold ms"].push_back(*ms);
      Figures f = run_session(program, settings, file, renderers[program.name], notes);
      if (f.empty()) ok = false;
      for (const auto& [k, v] : f) {
        if (std::isnan(v)) continue;
        if (k == "start-up from spawn ms") {
          results[program.name][round == 1 ? "start-up cold ms" : k].push_back(v);
          continue;
        }
        results[program.name][k].push_back(v);
      }
      std::printf("  round %d %-13s %5.1f s, %.1f CPU s stolen%s\n", round, program.name.c_str(),
                  std::chrono::duration<double>(Clock::now() - started).count(),
                  stolen_cpu_s() - stolen_before, notes.c_str());
      std::fflush(stdout);
    }
  }
  // The shell's variants are the same application, which runs once at a time: only the
  // programs before them take part.
  {
    std::vector<const Program*> in_turn_programs;
    for (std::size_t i = 0; i + variants.size() < programs.size(); ++i)
      in_turn_programs.push_back(&programs[i]);
    measure_launches_in_turn(in_turn_programs, settings, scratch, results);
    // A launch of the isolated floor is the handler floor's: it only takes part in the calls.
    in_turn_programs.push_back(&isolated);
    auto open = open_all(in_turn_programs);
    if (!open.empty()) {
      measure_calls_in_turn(open, settings, file, results);
      measure_windows_in_turn(open, settings, results);
    }
    for (auto& o : open) o.session->stop();
  }
  // One round only: the cold start is all there is.
  for (auto& [name, figures] : results)
    if (!figures.count("start-up from spawn ms") && figures.count("start-up cold ms"))
      figures["start-up from spawn ms"] = figures["start-up cold ms"];

  std::string renderer = renderers["scheme floor"];
  if (renderer.empty()) renderer = renderers["handler floor"];
  std::printf("\nrenderer of this run (GTK's choice, named by the floor program): %s\n",
              renderer.empty() ? "unknown" : renderer.c_str());
  const auto taken_in_turn = [&](const Row& row) {
    return !results["shell"][in_turn(row.figure)].empty();
  };
  const auto print_row = [&](const std::string& figure, const Row& row, const std::string& target,
                             bool isolated_too) {
    const double a = median(results["shell"][figure]);
    const double b = median(results["scheme floor"][figure]);
    const double c = median(results["handler floor"][figure]);
    double floor = b;
    if (row.against_faster && !std::isnan(c))
      floor = row.higher_is_better ? std::max(b, c) : std::min(b, c);
    // Above 1 is slower than `reference`, whichever way the figure runs.
    const auto ratio_to = [&](double reference) {
      return row.higher_is_better ? reference / a : a / reference;
    };
    std::printf("%-46s %10.1f %10.1f %10.1f %6.2fx", figure.c_str(), a, b, c, ratio_to(floor));
    if (isolated_too) {
      const double d = median(results[isolated.name][figure]);
      if (std::isnan(d))
        std::printf(" %11s %7s", "-", "-");  // not measured: a launch is the handler floor's
      else
        std::printf(" %11.1f %6.2fx", d, ratio_to(d));
    }
    std::printf("  %s\n", target.c_str());
  };
  std::printf("\n\n%-46s %10s %10s %10s %7s  %s\n", "figure (median of rounds)", "shell",
              "scheme fl", "handler fl", "ratio", "target");
  // A figure also taken in turn has its target there.
  for (const auto& row : kRows)
    print_row(row.figure, row,
              taken_in_turn(row) && !row.target.empty() ? "(in turn below)" : row.target, false);
  std::printf("\n%-46s %10s %10s %10s %7s %11s %7s  %s\n",
              "taken in turn (median of the counted turns)", "shell", "scheme fl", "handler fl",
              "ratio", "isolated fl", "ratio", "target");
  for (const auto& row : kRows)
    if (taken_in_turn(row)) print_row(in_turn(row.figure), row, row.target, true);
  std::printf(
      "(ratio: shell / scheme floor, or / the faster floor where the target says so; for "
      "calls/s and frames/s floor / shell, so above 1 is slower everywhere. isolated fl: the "
      "handler floor with its handler in a script world of its own, reached through events on "
      "the document; its ratio, shell / isolated floor, has no target)\n");
  for (const auto& variant : variants) {
    std::printf("\n%-38s %10s %10s %7s\n", "figure (median of rounds)", "shell", variant.c_str(),
                "ratio");
    for (const auto& row : kRows) {
      const double a = median(results["shell"][row.figure]);
      const double v = median(results[variant][row.figure]);
      std::printf("%-38s %10.1f %10.1f %6.2fx\n", row.figure.c_str(), a, v,
                  row.higher_is_better ? a / v : v / a);
    }
    std::printf("(ratio: %s / shell; for calls/s and frames/s shell / %s, so below 1 is better)\n",
                variant.c_str(), variant.c_str());
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return ok ? 0 : 1;
}
