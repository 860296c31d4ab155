// The narrow set of node operations the window uses. The page is drawn from a NodeSnapshot
// alone; everything that touches files, processes or the start-up registration goes through
// NodeControl, so the page and its jobs can be tested with a fake.
#pragma once

#include <string>

#include "base/result.h"
#include "node-app/supervisor/snapshot.h"

namespace velmora::app {

class NodeControl {
 public:
  virtual ~NodeControl() = default;
  // Reads the node's files again into `view`; never fails (what cannot be read is absent).
  virtual void refresh(NodeSnapshot& view) = 0;
  virtual Status start_supervisor() = 0;
  virtual void stop_supervisor() = 0;
  virtual bool run_value_present() = 0;
  virtual Status set_run_value(bool on) = 0;
  virtual bool boot_task_exists() = 0;
  // The success message or the error text.
  virtual Result<std::string> set_boot_task(bool on) = 0;
  virtual void open_folder(const std::string& path) = 0;
  virtual std::string node_home() = 0;
  // The daemon program the window runs for `login`.
  virtual std::string node_program() = 0;
};

}  // namespace velmora::app
