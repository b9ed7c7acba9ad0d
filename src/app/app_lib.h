// The shell's entry: configures the framework in a fixed order and runs the event loop.
#pragma once

namespace app_lib {
// Never returns while the application runs; the result is the process exit status.
int run(int argc, char** argv);
}  // namespace app_lib
