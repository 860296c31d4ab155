#!/usr/bin/env bash
# The installer's costs beside a plain copy of the same programs, in one run:
#   - install into a fresh home vs `cp -r` of the carried programs + `sync`, as the median
#     of alternating pairs (which one goes first changes every pair, so neither always
#     meets a cold or a warm disk);
#   - the installed folder's size vs the carried programs' size;
#   - the size of velmora-node-setup and of its uninstall program, and the wall time of an
#     update while a supervisor and a (stub) daemon run.
# Desktop tools are recording stubs, so nothing outside the temporary folder is touched,
# and that folder is removed at the end.
#   bench/setup_install.sh [BUILD_DIR] (an optimised build: build-release by default;
#   build velmora-node-setup first). SETUP_BENCH_PAIRS sets the number of pairs (11).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-release}")
pairs=${SETUP_BENCH_PAIRS:-11}
setup=$build/bin/velmora-node-setup
payload=$build/src/setup/payload
[[ -x $setup ]] || { echo "setup_install: $setup is missing; build the target velmora-node-setup" >&2; exit 1; }
[[ $pairs =~ ^[1-9][0-9]*$ ]] || { echo "setup_install: SETUP_BENCH_PAIRS must be a positive number" >&2; exit 2; }

work=$(mktemp -d)
cleanup() {
  # A supervisor started below ends through the uninstall; then everything goes.
  HOME=$work/home "$setup" --uninstall --silent >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/state" "$work/home" "$work/programs"
for tool in systemctl loginctl zenity xdg-open; do
  ln -s "$root/tests/peers/desktop_tools_stub.sh" "$work/bin/$tool"
done
export PATH=$work/bin:/usr/bin:/bin
export VELMORA_STUB_STATE=$work/state VELMORA_NODE_PROGRAM=$root/tests/peers/stub_node.sh
export VELMORA_STUB_NODE_MODE=term
unset XDG_DATA_HOME XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY VELMORA_NODE_HOME

# The reference copies exactly what the setup carries.
programs=(velmora-node velmora-worker velmora-node-app velmora-run-shepherd)
for program in "${programs[@]}"; do cp "$payload/$program" "$work/programs/"; done

size() { stat -c %s "$1"; }
folder_bytes() { du -sb "$1" | cut -f1; }
micros() { local t=${EPOCHREALTIME/./}; echo "$t"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }

ours() {  # a silent install into a fresh home; prints microseconds
  local home=$work/pair/home-$1 start end
  mkdir -p "$home"
  start=$(micros)
  HOME=$home XDG_CONFIG_HOME=$home/.config "$setup" --silent >/dev/null
  end=$(micros)
  echo $((end - start))
}
reference() {  # the same programs copied into a fresh folder and flushed
  local start end
  start=$(micros)
  cp -r "$work/programs" "$work/pair/copy-$1"
  sync
  end=$(micros)
  echo $((end - start))
}

: >"$work/ours" ; : >"$work/reference"
for i in $(seq 1 "$pairs"); do
  rm -rf "$work/pair"; mkdir -p "$work/pair"
  if ((i % 2)); then
    ours "$i" >>"$work/ours"; reference "$i" >>"$work/reference"
  else
    reference "$i" >>"$work/reference"; ours "$i" >>"$work/ours"
  fi
  if ((i == 1)); then
    installed=$(folder_bytes "$work/pair/home-1/.local/share/velmora-node")
    uninstaller=$(size "$work/pair/home-1/.local/share/velmora-node/uninstall")
  fi
done
rm -rf "$work/pair"
install_us=$(median <"$work/ours")
copy_us=$(median <"$work/reference")
carried=$(folder_bytes "$work/programs")

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; $pairs pairs"
echo "velmora-node-setup: $(size "$setup") bytes; its uninstall program: $uninstaller bytes"
for program in "${programs[@]}"; do
  echo "  carries $program: $(size "$payload/$program") bytes (stripped)"
done
printf '%-44s %14s %14s %7s  %s\n' "measure" "ours" "reference" "ratio" "goal"
printf '%-44s %14s %14s %7s  %s\n' "install (median) vs cp -r + sync" \
  "$(ms "$install_us")" "$(ms "$copy_us")" \
  "$(awk -v a="$install_us" -v b="$copy_us" 'BEGIN { printf "%.2f", a / b }')" "<= 1.5x"
printf '%-44s %14s %14s %7s  %s\n' "installed folder vs the programs (bytes)" \
  "$installed" "$carried" \
  "$(awk -v a="$installed" -v b="$carried" 'BEGIN { printf "%.2f", a / b }')" "<= 1.2x"

# An update over a running node: start at login on, a supervisor with its daemon running.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
dir=$HOME/.local/share/velmora-node
"$setup" --silent
# A node connected to a server: the supervisor starts a daemon only for one.
mkdir -p "$HOME/.velmora-node"
printf '{"server":"https://velmora.test","credential":"c","node_id":"bench"}' \
  > "$HOME/.velmora-node/config.json"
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
start=$(micros)
"$setup" --silent
echo "update over a running node (stop, replace, supervisor started again): $(ms $(( $(micros) - start )))"
