// velmora-run-shepherd: the small program each run's worker is started under (see
// node/process/run_process.h). Its command line: --run-shepherd PARENT -- PROGRAM [ARGS...].
#include <string_view>

#include "node/process/run_process.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != velmora::node::kShepherdArgument) return 2;
  return velmora::node::shepherd_main(argc, argv);
}
