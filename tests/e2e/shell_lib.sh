# Set-up shared by the desktop shell's e2e scripts (sourced after lib.sh, inside the harness with
# displays): a session bus per host and the tests' own tray host and notification server on it.
# The caller sets harness, vantiro and host_py.

# Starts the session bus and the tray host of host $1 (folder $2); --no-host as $3 leaves the
# watcher without a tray host. Sets bus_$1 (the address) and appends to pids.
shell_desktop() {
  local h=$1 dir=$2 mode=${3:-}
  mkdir -p "$dir"
  local address="unix:path=$dir/bus"
  "$harness" run "$h" dbus-daemon --session --nofork --address="$address" >"$dir/bus.log" 2>&1 &
  pids+=($!)
  local tries=100
  while [ ! -S "$dir/bus" ] && ((tries-- > 0)); do sleep 0.05; done
  eval "bus_$h=\$address"
  "$harness" run "$h" env DBUS_SESSION_BUS_ADDRESS="$address" /usr/bin/python3 "$host_py" serve \
    "$dir" $mode >"$dir/host.log" 2>&1 &
  pids+=($!)
  tries=100
  while [ ! -e "$dir/ready" ] && ((tries-- > 0)); do sleep 0.05; done
  [ -e "$dir/ready" ] || { echo "FALHOU: o anfitrião da bandeja não subiu" >&2; cat "$dir/host.log" >&2; return 1; }
}

# Runs a command in host $1 with its session bus and the shell's test environment.
shell_run() {
  local h=$1
  shift
  local var="bus_$h"
  "$harness" run "$h" env DBUS_SESSION_BUS_ADDRESS="${!var}" NO_AT_BRIDGE=1 LANGUAGE=pt_BR \
    TOVRA_TEST_NO_COMPOSITING=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 "$@"
}

# The ids of host $1's visible windows titled Vantiro.
shell_visible() { shell_run "$1" xdotool search --onlyvisible --name '^Vantiro$' 2>/dev/null || true; }

# Waits until host $1 has $2 visible Vantiro windows.
wait_visible() {
  local h=$1 want=$2 tries=200
  while ((tries-- > 0)); do
    [ "$(shell_visible "$h" | wc -l)" -eq "$want" ] && return 0
    sleep 0.1
  done
  echo "FALHOU: esperava $want janela(s) visível(is) em $h, há $(shell_visible "$h" | wc -l)" >&2
  local id
  for id in $(shell_visible "$h"); do
    echo "  janela $id: $(shell_run "$h" xdotool getwindowgeometry "$id" 2>&1 | tr '\n' ' ')" >&2
    shell_run "$h" xprop -id "$id" WM_CLASS _NET_WM_WINDOW_TYPE WM_TRANSIENT_FOR 2>&1 | sed 's/^/    /' >&2
  done
  return 1
}

# A screenshot of host $1's display into $2 (a test artefact).
shell_shot() { shell_run "$1" /usr/bin/python3 "$host_py" shot "$2"; }
