// Plays an installed application for the open-with tests: writes its arguments and working
// directory to $FAKE_OPEN_TARGET_LOG, then behaves as $FAKE_OPEN_TARGET_MODE asks:
// "exit3" exits with status 3, "stay" records its pid too and keeps running until it is
// signalled (at most a minute, should the test end first), else exit 0.
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string mode =
      std::getenv("FAKE_OPEN_TARGET_MODE") ? std::getenv("FAKE_OPEN_TARGET_MODE") : "";
  if (const char* log = std::getenv("FAKE_OPEN_TARGET_LOG")) {
    std::ofstream out(log, std::ios::app);
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    out << "cwd=" << cwd << "\n";
    for (int i = 0; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
    if (mode == "stay") out << "pid=" << ::getpid() << "\n";
    out << "end\n";
  }
  if (mode == "exit3") return 3;
  if (mode == "stay") {
    ::alarm(60);
    for (;;) ::pause();
  }
  return 0;
}
