#!/usr/bin/env bash
# The installer's costs: the size of velmora-node-setup and of the three programs it
# carries (stripped), and the wall time of an install into an empty home and of an
# update while a supervisor and a (stub) daemon run. Desktop tools are recording stubs,
# so nothing outside the temporary home is touched.
#   bench/setup_install.sh [BUILD_DIR]   (default build-rel; build velmora-node-setup first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-rel}
setup=$build/bin/velmora-node-setup
[[ -x $setup ]] || { echo "setup_install: $setup is missing; build the target velmora-node-setup" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  HOME=$work/home "$setup" --uninstall --silent >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/state" "$work/home"
for tool in systemctl loginctl zenity xdg-open; do
  ln -s "$root/tests/peers/desktop_tools_stub.sh" "$work/bin/$tool"
done
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config PATH=$work/bin:/usr/bin:/bin
export VELMORA_STUB_STATE=$work/state VELMORA_NODE_PROGRAM=$root/tests/peers/stub_node.sh
export VELMORA_STUB_NODE_MODE=term
unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY VELMORA_NODE_HOME
dir=$HOME/.local/share/velmora-node

millis() { date +%s%3N; }
size() { stat -c %s "$1"; }

echo "velmora-node-setup: $(size "$setup") bytes"
for program in velmora-node velmora-worker velmora-node-app; do
  echo "  carries $program: $(size "$build/src/setup/payload/$program") bytes (stripped)"
done

start=$(millis)
"$setup" --silent
echo "install into an empty home: $(( $(millis) - start )) ms"

# Start at login on, a supervisor with its daemon running.
mkdir -p "$XDG_CONFIG_HOME/autostart"
printf '[Desktop Entry]\nType=Application\nName=Velmora Node\nExec="%s" --background\n' \
  "$dir/velmora-node-app" > "$XDG_CONFIG_HOME/autostart/velmora-node.desktop"
setsid "$dir/velmora-node-app" --background </dev/null >/dev/null 2>&1 &
for _ in $(seq 1 250); do
  grep -q '"node_pid":[1-9]' "$HOME/.velmora-node/app/state.json" 2>/dev/null && break
  sleep 0.02
done
grep -q '"node_pid":[1-9]' "$HOME/.velmora-node/app/state.json" \
  || { echo "setup_install: the supervisor did not start its daemon" >&2; exit 1; }

start=$(millis)
"$setup" --silent
echo "update over a running node (stop, replace, supervisor started again): $(( $(millis) - start )) ms"
