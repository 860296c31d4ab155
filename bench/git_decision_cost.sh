#!/bin/bash
# What an allowed git line costs the gate to decide, beside what the line costs to run, in
# three repositories made in a temporary folder (removed at exit): a small clone, one of
# 20,000 files with 30 populated submodules, and one holding 100,000 loose objects.
#
#   bench/git_decision_cost.sh BUILD [OLDER_TREE OLDER_BUILD] [ROUNDS]
#
# BUILD is this tree's build folder (its libraries velmora_perm, velmora_platform and
# velmora_base built); OLDER_TREE and OLDER_BUILD another checkout and its build, timed
# beside it, the two taking turns so that both meet the same load. bench/git_decide.cc is
# built against each. A round starts one process per build for each repository and line:
# its first decision has nothing remembered (cold), its next ones are the repeated
# decisions an agent's later git lines cost (warm); the command itself runs in the round
# too. Figures are medians over the rounds (ROUNDS, default 15) in milliseconds, wall and
# CPU of the whole process tree (git's children included), and each decision's ratio to
# the command.
set -euo pipefail

if [ $# -ne 1 ] && [ $# -ne 2 ] && [ $# -ne 3 ] && [ $# -ne 4 ]; then
  echo "usage: $0 BUILD [OLDER_TREE OLDER_BUILD] [ROUNDS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
older_tree=
older_build=
rounds=15
if [ $# -ge 3 ]; then
  older_tree=$(cd "$2" && pwd)
  older_build=$(cd "$3" && pwd)
  [ $# -eq 4 ] && rounds=$4
elif [ $# -eq 2 ]; then
  rounds=$2
fi
warm=5  # decisions per process: the first cold, the rest warm

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-gitcost-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
scratch=$(cd "$scratch" && pwd -P)

# The driver built against a tree's headers and a build's libraries.
driver() {
  local tree=$1 out=$2 libs=$3
  g++ -std=c++20 -O2 -I"$tree/src" "$here/bench/git_decide.cc" -o "$out" \
    "$libs/src/core/libvelmora_perm.a" "$libs/src/platform/libvelmora_platform.a" \
    "$libs/src/base/libvelmora_base.a" -lsodium -lpthread
}
driver "$here" "$scratch/decide-this" "$build"
[ -n "$older_tree" ] && driver "$older_tree" "$scratch/decide-older" "$older_build"

# Git as the repositories are made: no person's or system configuration, no repository
# above the scratch folder.
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config GIT_CONFIG_NOSYSTEM=1
export GIT_CEILING_DIRECTORIES=$scratch
mkdir -p "$HOME"
g() { git -c user.name=b -c user.email=b@example.com -c protocol.file.allow=always "$@"; }

# A committed repository of $2 folders of $3 files each, with $4 commits after the first.
make_repo() {
  local root=$1 folders=$2 files=$3 commits=${4:-0}
  mkdir -p "$root"
  (
    cd "$root"
    for ((d = 0; d < folders; ++d)); do
      mkdir -p "d$d"
      for ((f = 0; f < files; ++f)); do echo "$f" >"d$d/f$f"; done
    done
    g init -q && g add . && g commit -q -m files
    for ((c = 1; c <= commits; ++c)); do
      echo "$c" >>d0/f0
      g commit -q -am "change $c"
    done
  )
}

echo "making the repositories in $scratch ..." >&2
make_repo "$scratch/upstream-small" 3 10 20
g clone -q "$scratch/upstream-small" "$scratch/small"

make_repo "$scratch/upstream-sub" 1 20
make_repo "$scratch/submodules" 200 100
for ((i = 1; i <= 30; ++i)); do
  (cd "$scratch/submodules" && g submodule add -q "$scratch/upstream-sub" "sub$i")
done
(cd "$scratch/submodules" && g commit -q -m submodules)

# 100,000 blobs made in a pack, then unpacked loose into a small repository.
make_repo "$scratch/loose" 2 5 5
mkdir -p "$scratch/packer"
(
  cd "$scratch/packer" && g init -q
  awk 'BEGIN { for (i = 1; i <= 100000; ++i) { s = "blob " i; printf "blob\ndata %d\n%s\n", length(s), s } }' |
    g fast-import --quiet
)
(cd "$scratch/loose" && cat "$scratch"/packer/.git/objects/pack/*.pack | g unpack-objects -q)
rm -rf "$scratch/packer"
loose_count=$(find "$scratch/loose/.git/objects" -path '*/objects/[0-9a-f][0-9a-f]/*' -type f | wc -l)
echo "loose objects: $loose_count" >&2
for repo in small submodules loose; do (cd "$scratch/$repo" && g status >/dev/null); done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

builds=this
[ -n "$older_tree" ] && builds="this older"
lines=("git log -1" "git status")
results=$scratch/results
mkdir -p "$results"
for ((round = 1; round <= rounds; ++round)); do
  for repo in small submodules loose; do
    for line in "${lines[@]}"; do
      key="$repo.${line// /_}"
      # shellcheck disable=SC2086
      "$scratch/decide-this" run "$scratch/$repo" 1 $line >>"$results/$key.command"
      for which in $builds; do
        out=$("$scratch/decide-$which" decide "$scratch/$repo" "$warm" "$line")
        printf '%s\n' "${out%%$'\n'*}" >>"$results/$key.$which.cold"
        printf '%s\n' "${out#*$'\n'}" >>"$results/$key.$which.warm"
      done
    done
  done
done

figure() { awk -v c="$1" '{ print $c }' "$2" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

printf '%s rounds; wall and CPU in ms (medians); ratio = decision / command\n' "$rounds"
printf '%-11s %-11s %13s' repository line command
for which in $builds; do printf ' %26s %26s' "$which cold (ratio)" "$which warm (ratio)"; done
printf '\n'
for repo in small submodules loose; do
  for line in "${lines[@]}"; do
    key="$repo.${line// /_}"
    cw=$(figure 1 "$results/$key.command")
    cc=$(figure 2 "$results/$key.command")
    printf '%-11s %-11s %6s/%6s' "$repo" "$line" "$cw" "$cc"
    for which in $builds; do
      for kind in cold warm; do
        w=$(figure 1 "$results/$key.$which.$kind")
        c=$(figure 2 "$results/$key.$which.$kind")
        printf ' %6s/%6s (%4s/%4s)' "$w" "$c" "$(ratio "$w" "$cw")" "$(ratio "$c" "$cc")"
      done
    done
    printf '\n'
  done
done
