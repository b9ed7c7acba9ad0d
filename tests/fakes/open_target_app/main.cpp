// Plays an installed application for the open-with tests: writes its arguments and working
// directory to $FAKE_OPEN_TARGET_LOG, then behaves as $FAKE_OPEN_TARGET_MODE asks:
// "exit3" exits with status 3, "stay" keeps running for $FAKE_OPEN_TARGET_STAY_MS, else exit 0.
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* log = std::getenv("FAKE_OPEN_TARGET_LOG");
  if (log) {
    std::ofstream out(log, std::ios::app);
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    out << "cwd=" << cwd << "\n";
    for (int i = 0; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
    out << "end\n";
  }
  const std::string mode =
      std::getenv("FAKE_OPEN_TARGET_MODE") ? std::getenv("FAKE_OPEN_TARGET_MODE") : "";
  if (mode == "exit3") return 3;
  if (mode == "stay") {
    const char* ms = std::getenv("FAKE_OPEN_TARGET_STAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 2000));
  }
  return 0;
}
