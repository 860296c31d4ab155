/*
 * Binds the NodeControl interface to this machine's supervisor, start-up registration, node home
 * and desktop functions. Each override only forwards to one of them and keeps no state of its own.
 */
#include "node-app/window/local_control.h"

#include "core/app_startup.h"
#include "core/home.h"
#include "node-app/supervisor/control.h"
#include "node-app/supervisor/supervisor.h"
#include "platform/desktop.h"

namespace velmora::app {
namespace {

class LocalControl final : public NodeControl {
 public:
  void refresh(NodeSnapshot& view) override { refresh_snapshot(view); }
  Status start_supervisor() override { return app::start_supervisor(); }
  void stop_supervisor() override { app::stop_supervisor(); }
  bool run_value_present() override { return app::run_value_present(); }
  Status set_run_value(bool on) override { return app::set_run_value(on); }
  bool boot_task_exists() override { return app::boot_task_exists(); }
  Result<std::string> set_boot_task(bool on) override { return app::set_boot_task(on); }
  // A folder that cannot be opened shows nothing: the footer names it for the reader.
  void open_folder(const std::string& path) override { (void)platform::open_folder(path); }
  std::string node_home() override { return core::resolve_node_home(); }
  std::string node_program() override { return node_exe_path(); }
};

}  // namespace

// Each call gives the caller a new instance to own; since LocalControl holds no state, separate
// instances behave alike.
std::unique_ptr<NodeControl> make_local_control() { return std::make_unique<LocalControl>(); }

}  // namespace velmora::app
