#!/bin/sh
# A recording stand-in for the desktop's outside programs (systemctl, loginctl, zenity,
# xdg-open), linked into a test's PATH under those names. Each call appends one line to
# $VELMORA_STUB_STATE/calls: the program name, then every argument in brackets. The user
# service manager and lingering are imitated with marker files in the same folder:
#   enabled-<unit>   the unit is enabled        linger         lingering is on
#   refuse-linger    enable-linger is refused   fail-enable    enable fails
#   zenity-exit      holds the exit code of zenity (default 0)
#   no-user-bus      systemctl --user cannot reach the user's service manager
#   no-logind        loginctl cannot reach the login service
#   loginctl-holder  loginctl show-user answers, leaving a helper that holds its output
#   loginctl-hangs   loginctl show-user never answers
#   show-user-held   loginctl show-user answers only once the file show-user-go exists
#                    (at most 60 s later), so whoever asks waits for the test
set -u
state=${VELMORA_STUB_STATE:?}
name=$(basename "$0")
line=$name
for arg in "$@"; do line="$line [$arg]"; done
printf '%s\n' "$line" >> "$state/calls"

last=""
for arg in "$@"; do last=$arg; done

case "$name" in
  systemctl)
    [ -e "$state/no-user-bus" ] && { echo "Failed to connect to bus: No such file or directory" >&2; exit 1; }
    verb=""
    for arg in "$@"; do
      case "$arg" in --*) ;; *) verb=$arg; break ;; esac
    done
    case "$verb" in
      daemon-reload) exit 0 ;;
      enable)
        [ -e "$state/fail-enable" ] && { echo "Failed to enable unit" >&2; exit 1; }
        [ -f "${XDG_CONFIG_HOME:?}/systemd/user/$last" ] || { echo "Unit file $last does not exist." >&2; exit 1; }
        : > "$state/enabled-$last"; exit 0 ;;
      disable) rm -f "$state/enabled-$last"; exit 0 ;;
      is-enabled) [ -e "$state/enabled-$last" ] && exit 0; exit 1 ;;
      *) exit 1 ;;
    esac ;;
  loginctl)
    [ -e "$state/no-logind" ] && { echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2; echo "Failed to connect to bus: Host is down" >&2; exit 1; }
    case "${1:-}" in
      enable-linger)
        [ -e "$state/refuse-linger" ] && { echo "Could not enable linger: Access denied" >&2; exit 1; }
        : > "$state/linger"; exit 0 ;;
      show-user)
        [ -e "$state/loginctl-hangs" ] && exec sleep 600
        if [ -e "$state/show-user-held" ]; then
          i=0
          while [ ! -e "$state/show-user-go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
        fi
        if [ -e "$state/loginctl-holder" ]; then sleep 600 & fi
        if [ -e "$state/linger" ]; then echo yes; else echo no; fi; exit 0 ;;
      *) exit 1 ;;
    esac ;;
  zenity)
    code=0
    [ -f "$state/zenity-exit" ] && code=$(cat "$state/zenity-exit")
    exit "$code" ;;
  xdg-open) exit 0 ;;
esac
exit 1
