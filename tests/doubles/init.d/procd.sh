# Stand-in for the platform's procd service functions (installed where the
# platform keeps them, /lib/functions/procd.sh) and for the part of procd
# that runs the instances, for init scripts with USE_PROCD=1. rc.common
# sources it. State lives in /var/run/procd-stand-in/<service>/.
#
# What it does:
# - procd_open_instance [name] / procd_set_param / procd_append_param /
#   procd_close_instance: the instance is started at close, in the
#   background under a supervisor shell that restarts it after an exit when
#   `respawn` is set (threshold, delay, retries: a run shorter than the
#   threshold counts as a crash; more crashes than the retries, 0 meaning no
#   limit, and it stays down). Starting again with an unchanged command
#   leaves a running instance alone; a changed one is restarted.
# - stop: SIGTERM to the instance, SIGKILL after `term_timeout` (default 5 s).
# - procd_send_signal service [instance|*] [signal]: signal name or number,
#   SIGHUP when none is given; an unknown service prints
#   "Command failed: Not found" and returns 4, as `ubus call service signal`.
# - procd_add_reload_trigger package...: `reload_config` (stand-in) runs the
#   script's reload when that UCI package changed.
# - stdout/stderr 1: the instance's output goes to the system log (logger,
#   tag = service name, daemon.info).
# Not implemented (procd_set_param says so on standard error and goes on):
# file, netdev, data, limits, user, group, seccomp, jail and the other
# parameters; instances run with the caller's environment plus `env` (procd
# gives a clean one); other trigger kinds.

PROCD_STAND_IN_STATE=/var/run/procd-stand-in

_procd_warn() { echo "procd stand-in: $*" >&2; }

# Each argument single-quoted, so `eval "set -- $quoted"` gives them back.
_procd_quote() {
  for _procd_arg in "$@"; do
    printf "'%s' " "$(printf '%s' "$_procd_arg" | sed "s/'/'\\\\''/g")"
  done
}

# Alive and not a zombie waiting to be reaped.
_procd_alive() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  [ "$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

_procd_service_dir() { echo "$PROCD_STAND_IN_STATE/$1"; }

procd_open_service() {
  _procd_service=$1
  _procd_instance_count=0
  mkdir -p "$(_procd_service_dir "$_procd_service")"
  rm -f "$(_procd_service_dir "$_procd_service")"/trigger.*
}

procd_close_service() { :; }

procd_open_instance() {
  _procd_instance_count=$((_procd_instance_count + 1))
  _procd_instance=${1:-instance$_procd_instance_count}
  _procd_command=""
  _procd_env=""
  _procd_respawn=""
  _procd_term_timeout=5
  _procd_output=0
}

procd_set_param() {
  _procd_param=$1
  shift
  case "$_procd_param" in
    command) _procd_command=$(_procd_quote "$@") ;;
    env) _procd_env=$(_procd_quote "$@") ;;
    respawn) _procd_respawn="${1:-3600} ${2:-5} ${3:-5}" ;;
    term_timeout) _procd_term_timeout=${1:-5} ;;
    stdout | stderr) [ "$1" = 1 ] && _procd_output=1 ;;
    *) _procd_warn "procd_set_param $_procd_param is not implemented (ignored)" ;;
  esac
}

procd_append_param() {
  _procd_param=$1
  shift
  case "$_procd_param" in
    command) _procd_command="$_procd_command$(_procd_quote "$@")" ;;
    env) _procd_env="$_procd_env$(_procd_quote "$@")" ;;
    *) _procd_warn "procd_append_param $_procd_param is not implemented (ignored)" ;;
  esac
}

procd_close_instance() {
  [ -n "$_procd_command" ] || { _procd_warn "instance $_procd_instance has no command"; return 1; }
  _procd_dir=$(_procd_service_dir "$_procd_service")
  _procd_spec="$_procd_dir/$_procd_instance.spec"
  # The instance's settings as shell assignments, which the supervisor sources.
  _procd_new="command=$(_procd_quote "$_procd_command")
env=$(_procd_quote "$_procd_env")
respawn=$(_procd_quote "$_procd_respawn")
term_timeout=$(_procd_quote "$_procd_term_timeout")
output=$(_procd_quote "$_procd_output")"
  if _procd_alive "$(cat "$_procd_dir/$_procd_instance.supervisor" 2>/dev/null)"; then
    [ "$(cat "$_procd_spec")" = "$_procd_new" ] && return 0
    _procd_stop_instance "$_procd_dir" "$_procd_instance"
  fi
  printf '%s\n' "$_procd_new" > "$_procd_spec"
  # Detached from the caller's output in a subshell of its own: a redirection
  # of the call itself would leave the shell's saved copies of it open there.
  (
    exec </dev/null >/dev/null 2>&1
    _procd_supervise "$_procd_dir" "$_procd_instance" "$_procd_service"
  ) &
  echo $! > "$_procd_dir/$_procd_instance.supervisor"
}

# Runs in the background: starts the instance and restarts it as `respawn`
# says until a SIGTERM (the stop) arrives.
_procd_supervise() {
  dir=$1 instance=$2 service=$3
  . "$dir/$instance.spec"
  stopping="" child="" crashes=0
  trap 'stopping=1; [ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM
  while [ -z "$stopping" ]; do
    started=$(date +%s)
    _procd_launch
    [ -n "$stopping" ] && kill -TERM "$child" 2>/dev/null
    _procd_reap
    child=""
    rm -f "$dir/$instance.pid"
    [ -n "$stopping" ] && break
    [ -n "$respawn" ] || break
    set -- $respawn
    if [ $(($(date +%s) - started)) -lt "$1" ]; then crashes=$((crashes + 1)); else crashes=1; fi
    if [ "$3" -gt 0 ] && [ "$crashes" -gt "$3" ]; then
      logger -t procd -p daemon.warn "instance $service::$instance in a crash loop ($crashes crashes), not restarted" 2>/dev/null
      break
    fi
    sleep "$2" &
    wait $! 2>/dev/null
  done
  rm -f "$dir/$instance.supervisor"
}

_procd_launch() {
  out=/dev/null
  if [ "$output" = 1 ] && command -v logger >/dev/null; then
    out="$dir/$instance.output"
    rm -f "$out" && mkfifo "$out"
    logger -t "$service" -p daemon.info <"$out" &
  fi
  eval "set -- $command"
  if [ -n "$env" ]; then eval "set -- env $env \"\$@\""; fi
  "$@" </dev/null >"$out" 2>&1 &
  child=$!
  echo "$child" > "$dir/$instance.pid"
}

# Waits for the instance to end. A stop gives it term_timeout seconds after
# the SIGTERM, then SIGKILL.
_procd_reap() {
  killer=""
  while :; do
    wait "$child" 2>/dev/null
    _procd_alive "$child" || break
    if [ -n "$stopping" ] && [ -z "$killer" ]; then
      (sleep "$term_timeout"; kill -KILL "$child" 2>/dev/null) </dev/null >/dev/null 2>&1 &
      killer=$!
    fi
  done
  [ -n "$killer" ] && kill "$killer" 2>/dev/null
}

# Ends one instance and its supervisor; returns once both are gone.
_procd_stop_instance() {
  sup=$(cat "$1/$2.supervisor" 2>/dev/null)
  limit=$(($( (term_timeout=5; . "$1/$2.spec" 2>/dev/null; echo "$term_timeout") ) + 5))
  if _procd_alive "$sup"; then
    kill -TERM "$sup" 2>/dev/null
    waited=0
    while _procd_alive "$sup" && [ "$waited" -lt $((limit * 10)) ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    _procd_alive "$sup" && _procd_warn "instance $2 did not stop within ${limit}s"
  fi
  rm -f "$1/$2.supervisor" "$1/$2.pid" "$1/$2.spec" "$1/$2.output"
}

# The `ubus call service delete` of rc.common's stop: every instance ends,
# the service and its triggers are forgotten.
procd_kill_service() {
  _procd_dir=$(_procd_service_dir "$1")
  [ -d "$_procd_dir" ] || return 0
  for _procd_sup in "$_procd_dir"/*.supervisor; do
    [ -e "$_procd_sup" ] || continue
    _procd_name=${_procd_sup##*/}
    _procd_stop_instance "$_procd_dir" "${_procd_name%.supervisor}"
  done
  rm -rf "$_procd_dir"
}

# 0 when the instance (any, for none or "*") runs.
procd_running() {
  _procd_dir=$(_procd_service_dir "$1")
  for _procd_pid in "$_procd_dir"/*.pid; do
    [ -e "$_procd_pid" ] || continue
    _procd_name=${_procd_pid##*/}
    [ -z "$2" ] || [ "$2" = "*" ] || [ "$2" = "${_procd_name%.pid}" ] || continue
    _procd_alive "$(cat "$_procd_pid")" && return 0
  done
  return 1
}

procd_service_known() { [ -d "$(_procd_service_dir "$1")" ]; }

procd_send_signal() {
  _procd_dir=$(_procd_service_dir "$1")
  _procd_signal=${3:-HUP}
  if ! procd_service_known "$1"; then
    echo "Command failed: Not found" >&2
    return 4
  fi
  for _procd_pid in "$_procd_dir"/*.pid; do
    [ -e "$_procd_pid" ] || continue
    _procd_name=${_procd_pid##*/}
    [ -z "$2" ] || [ "$2" = "*" ] || [ "$2" = "${_procd_name%.pid}" ] || continue
    case "$_procd_signal" in
      [0-9]*) kill -"$_procd_signal" "$(cat "$_procd_pid")" || return 1 ;;
      *) kill -s "$_procd_signal" "$(cat "$_procd_pid")" || return 1 ;;
    esac
  done
}

procd_open_trigger() { :; }
procd_close_trigger() { :; }

procd_add_reload_trigger() {
  for _procd_package in "$@"; do
    echo "$initscript" > "$(_procd_service_dir "$_procd_service")/trigger.$_procd_package"
  done
}

procd_add_config_trigger() { _procd_warn "procd_add_config_trigger is not implemented (ignored)"; }
procd_add_interface_trigger() { _procd_warn "procd_add_interface_trigger is not implemented (ignored)"; }
procd_add_raw_trigger() { _procd_warn "procd_add_raw_trigger is not implemented (ignored)"; }
