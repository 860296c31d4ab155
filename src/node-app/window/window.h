// The desktop window titled "Velmora Node".
#pragma once

namespace velmora::app {

// Opens the window and runs it until it is closed; the process exit code.
int run_window(int argc, char** argv);

}  // namespace velmora::app
