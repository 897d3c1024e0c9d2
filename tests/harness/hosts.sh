#!/usr/bin/env bash
# Simulated computers on this machine for the multi-computer tests.
#
# Each host is a network namespace of its own (hN, address 10.77.0.(10+N)/24 on its eth0), joined
# by a veth pair to a bridge that lives in one more namespace of the run. Nothing is created in the
# machine's own namespace and no namespace of a run has a way out, so announcements and
# connections stay among the hosts. Each host also has its own HOME, TOVRA_HOME and XDG folders,
# and its commands run in a UTS namespace with its own host name.
#
#   hosts.sh available            exit 0 when hosts can be made here, else a reason and exit 77
#   hosts.sh up N [--x] [--sound] makes N hosts, prints the run's folder: export it as TOVRA_HOSTS
#   hosts.sh run HOST CMD...      runs CMD in HOST (h1…hN) with its environment (TOVRA_HOSTS set)
#   hosts.sh addr HOST            prints HOST's address
#   hosts.sh display HOST         prints HOST's X display (hosts made with --x)
#   hosts.sh monitors HOST        defines two monitors side by side on HOST's display: LEFT
#                                 (primary, 0,0 1920x1080) and RIGHT (1920,0 1920x1080)
#   hosts.sh stop-display HOST    kills HOST's X server (SIGKILL); its display number stays the run's
#   hosts.sh start-display HOST   starts HOST's X server again on that same number
#   hosts.sh down                 ends every process in the run's hosts, removes them and the folder
#   hosts.sh pulse HOST           prints HOST's sound server address (hosts made with --sound)
#   hosts.sh with N [--x] [--sound] CMD...
#                                 up N, runs CMD on the machine with TOVRA_HOSTS exported, then down
#                                 whatever happens (failure, SIGINT, SIGTERM); exits with CMD's status
#
# With --x (or TOVRA_HOSTS_X=1) each host also gets a display of its own: an Xvfb of 3840x1080
# listening only on its unix socket under /tmp/.X11-unix, which every namespace reaches; `run`
# exports its DISPLAY. The servers run in the machine's namespace, where their display numbers
# cannot collide (inside a host, a second server would take over the first one's socket file);
# each number is reserved for its run until `down` (see reserve_display), so a server that a test
# stops and starts again comes back on it; `down`, and a failed `up`, end them.
#
# With --sound (or TOVRA_HOSTS_SOUND=1) each host also gets a sound server of its own: PulseAudio
# with a null sink "out", whose monitor "out.monitor" records what the host plays (the loopback
# capture), on a unix socket in the host's folder; `run` exports PULSE_SERVER. Like the displays,
# the servers run in the machine's namespace and end with `down` or a failed `up`.
#
# Runs are named by a random prefix, so parallel runs do not collide. Needs root and iproute2.
set -Eeuo pipefail

readonly SUBNET_PREFIX=10.77.0
readonly HOST_OFFSET=10

die() {
  echo "hosts.sh: $*" >&2
  exit 1
}

state() {
  [ -n "${TOVRA_HOSTS:-}" ] || die "TOVRA_HOSTS não definido (use: export TOVRA_HOSTS=\$(hosts.sh up N))"
  [ -f "$TOVRA_HOSTS/id" ] || die "TOVRA_HOSTS não é uma execução: $TOVRA_HOSTS"
  run_id=$(cat "$TOVRA_HOSTS/id")
  host_count=$(cat "$TOVRA_HOSTS/count")
}

host_number() {
  local host=$1
  [[ $host =~ ^h([0-9]+)$ ]] || die "máquina desconhecida: $host"
  local n=${BASH_REMATCH[1]}
  ((n >= 1 && n <= host_count)) || die "máquina desconhecida: $host"
  echo "$n"
}

cmd_available() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skip: as máquinas simuladas precisam de root" >&2
    exit 77
  fi
  if ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then
    echo "skip: 'ip netns' indisponível" >&2
    exit 77
  fi
  local probe="tvprobe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "skip: não foi possível criar um namespace de rede" >&2
    exit 77
  fi
  ip netns del "$probe"
}

# Removes every namespace of run `$1`: their processes first (TERM, then KILL).
remove_namespaces() {
  local id=$1 ns pids
  local namespaces=()
  while read -r ns _; do
    [[ $ns == "$id"-* ]] && namespaces+=("$ns")
  done < <(ip netns list 2>/dev/null)
  [ ${#namespaces[@]} -eq 0 ] && return 0

  for signal in TERM KILL; do
    pids=()
    for ns in "${namespaces[@]}"; do
      mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null)
    done
    [ ${#pids[@]} -eq 0 ] && break
    kill -s "$signal" "${pids[@]}" 2>/dev/null || true
    # Give the processes up to 3 s to end before the next signal.
    for _ in $(seq 30); do
      local alive=0
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ $alive -eq 0 ] && break
      sleep 0.1
    done
  done
  # The bridge namespace last: removing it removes the veth pairs.
  for ns in "${namespaces[@]}"; do
    [[ $ns == "$id"-br ]] || ip netns del "$ns" 2>/dev/null || true
  done
  ip netns del "$id-br" 2>/dev/null || true
}

# Display numbers of the simulated computers. Each host's number is reserved for its run from `up`
# to `down` by a folder DISPLAY_RESERVATIONS/N (made whole under a temporary name, then renamed into
# place: one run wins a number) whose file `owner` names the host's folder. A server that a test
# ends and starts again therefore comes back on its own number, which no other run can take
# meanwhile: servers started with -displayfd alone would take the lowest free number, the one just
# given up included. A reservation whose host folder is gone (a run that was killed) is taken over.
# The unit tests' servers use numbers from 100 up.
readonly DISPLAY_RESERVATIONS=/tmp/tovra-displays
readonly FIRST_DISPLAY=20
readonly LAST_DISPLAY=99

# Reserves the first free display number for host folder $1; prints it.
reserve_display() {
  local home=$1 n spot owner fresh
  mkdir -p "$DISPLAY_RESERVATIONS"
  fresh=$(mktemp -d "$DISPLAY_RESERVATIONS/.new.XXXXXX")
  echo "$home" >"$fresh/owner"
  for n in $(seq "$FIRST_DISPLAY" "$LAST_DISPLAY"); do
    spot="$DISPLAY_RESERVATIONS/$n"
    if [ -d "$spot" ]; then
      owner=$(cat "$spot/owner" 2>/dev/null || true)
      [ -n "$owner" ] && [ ! -d "$owner" ] || continue
      # A dead run's reservation: moved aside first, so that only one run takes it over.
      mv -T "$spot" "$spot.old.$$" 2>/dev/null || continue
      rm -rf "$spot.old.$$"
    fi
    # rename(2) never replaces a reservation: it holds its owner file, and a folder that is not
    # empty is never replaced.
    if mv -T "$fresh" "$spot" 2>/dev/null && [ "$(cat "$spot/owner")" = "$home" ]; then
      echo "$n"
      return 0
    fi
  done
  rm -rf "$fresh"
  echo "hosts.sh: nenhum número de display livre entre $FIRST_DISPLAY e $LAST_DISPLAY" >&2
  return 1
}

# Gives back the display numbers reserved for the hosts of the run in folder $1.
release_displays() {
  local dir=$1 file spot
  for file in "$dir"/h*/display.reserva; do
    [ -f "$file" ] || continue
    spot=$(cat "$file")
    [ "$(cat "$spot/owner" 2>/dev/null)" = "$(dirname "$file")" ] && rm -rf "$spot"
    rm -f "$file"
  done
}

# Starts an Xvfb on display $2 for host folder $1 and waits until it accepts connections
# (-displayfd writes the number and a newline then). Writes the display name and the server's pid
# to the host's folder. Fails when the server ends first (another server holds the number).
spawn_display() {
  local home=$1 number=$2
  : >"$home/displayfd"
  setsid Xvfb ":$number" -displayfd 3 -screen 0 3840x1080x24 -nolisten tcp -noreset \
    3>"$home/displayfd" </dev/null >"$home/xvfb.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$home/xvfb.pid"
  for _ in $(seq 200); do
    # The newline ends the number: a whole line is a whole number.
    if [ "$(wc -l <"$home/displayfd")" -ge 1 ]; then
      echo ":$number" >"$home/display"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

# Starts a host's Xvfb on a display number reserved for it.
start_display() {
  local home=$1 number
  # Failures return (not exit), so that the ERR trap of `up` removes what was made.
  if ! command -v Xvfb >/dev/null; then
    echo "hosts.sh: Xvfb não instalado (scripts/setup)" >&2
    return 1
  fi
  for _ in 1 2 3 4 5; do
    number=$(reserve_display "$home") || return 1
    echo "$DISPLAY_RESERVATIONS/$number" >"$home/display.reserva"
    spawn_display "$home" "$number" && return 0
    # Held by a server that is not one of ours: the next number.
    grep -q "already running\|already active" "$home/xvfb.log" 2>/dev/null || break
  done
  echo "hosts.sh: o Xvfb não começou:" >&2
  sed 's/^/  /' "$home/xvfb.log" >&2 2>/dev/null || true
  return 1
}

# Ends the processes whose pid files named `$2` lie in the host folders of the run in folder `$1`
# (TERM, then KILL after up to 3 s).
stop_pid_files() {
  local dir=$1 name=$2 file pid
  local pids=()
  for file in "$dir"/h*/"$name"; do
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    [[ $pid =~ ^[0-9]+$ ]] && pids+=("$pid")
  done
  [ ${#pids[@]} -eq 0 ] && return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 30); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

# Ends the displays of the run in folder `$1` and gives back their numbers.
stop_displays() {
  stop_pid_files "$1" xvfb.pid
  release_displays "$1"
}

# Starts a host's sound server and waits until it answers. Writes its pid to the host's folder.
start_sound() {
  local home=$1
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
    echo "hosts.sh: pulseaudio não instalado (scripts/setup)" >&2
    return 1
  fi
  mkdir -p "$home/pulse/state"
  chmod 0700 "$home/pulse"
  local env_vars=(HOME="$home/home" XDG_CONFIG_HOME="$home/xdg/config"
    XDG_RUNTIME_DIR="$home/pulse" PULSE_RUNTIME_PATH="$home/pulse"
    PULSE_STATE_PATH="$home/pulse/state")
  setsid env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER "${env_vars[@]}" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=stderr --enable-memfd=no -L "module-null-sink sink_name=out" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$home/pulse/native" \
    </dev/null >"$home/pulse.log" 2>&1 &
  echo $! >"$home/pulse.pid"
  for _ in $(seq 100); do
    if env "${env_vars[@]}" PULSE_SERVER="unix:$home/pulse/native" pactl info >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "hosts.sh: o servidor de som não começou (veja $home/pulse.log)" >&2
  return 1
}

# Ends the sound servers of the run in folder `$1`.
stop_sound() { stop_pid_files "$1" pulse.pid; }

cmd_up() {
  local count=${1:-}
  [[ $count =~ ^[0-9]+$ ]] && ((count >= 1 && count <= 200)) || die "uso: hosts.sh up N [--x] [--sound] (1 a 200)"
  shift
  local with_x=${TOVRA_HOSTS_X:-} with_sound=${TOVRA_HOSTS_SOUND:-}
  local option
  for option in "$@"; do
    case "$option" in
      --x) with_x=1 ;;
      --sound) with_sound=1 ;;
      *) die "uso: hosts.sh up N [--x] [--sound]" ;;
    esac
  done
  cmd_available

  local dir
  dir=$(mktemp -d /tmp/tovra-hosts.XXXXXX)
  local id="tv${dir##*.}"
  echo "$id" >"$dir/id"
  echo "$count" >"$dir/count"
  # A failure half-way removes what was made.
  trap 'stop_displays "$dir"; stop_sound "$dir"; remove_namespaces "$id"; rm -rf "$dir"' ERR

  local br="$id-br"
  ip netns add "$br"
  ip -n "$br" link set lo up
  ip netns exec "$br" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$br" link add br0 type bridge mcast_snooping 0
  ip -n "$br" link set br0 up

  local n ns home
  for n in $(seq "$count"); do
    ns="$id-h$n"
    ip netns add "$ns"
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
    ip -n "$br" link add "v$n" type veth peer name eth0 netns "$ns"
    ip -n "$br" link set "v$n" master br0 up
    ip -n "$ns" addr add "$SUBNET_PREFIX.$((HOST_OFFSET + n))/24" dev eth0
    ip -n "$ns" link set eth0 up
    # Multicast (mDNS) leaves through the veth; there is no default route and no other way out.
    ip -n "$ns" route add 224.0.0.0/4 dev eth0

    home="$dir/h$n"
    mkdir -p "$home/home" "$home/tovra" "$home/xdg/config" "$home/xdg/data" "$home/xdg/cache" \
      "$home/xdg/state" "$home/xdg/runtime"
    chmod 0700 "$home/xdg/runtime" "$home/tovra"
    if [ "$with_x" = 1 ]; then start_display "$home"; fi
    if [ "$with_sound" = 1 ]; then start_sound "$home"; fi
  done
  trap - ERR
  echo "$dir"
}

cmd_run() {
  state
  local host=${1:-}
  [ -n "$host" ] && [ $# -ge 2 ] || die "uso: hosts.sh run HOST CMD..."
  shift
  local n
  n=$(host_number "$host")
  local home="$TOVRA_HOSTS/h$n"
  # Nothing of the machine's own desktop session reaches a host; its own display does.
  local display=()
  [ -f "$home/display" ] && display=(DISPLAY="$(cat "$home/display")")
  [ -f "$home/pulse.pid" ] && display+=(PULSE_SERVER="unix:$home/pulse/native")
  exec ip netns exec "$run_id-h$n" unshare --uts -- \
    env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u DBUS_SESSION_BUS_ADDRESS \
    -u PULSE_SERVER -u XDG_SESSION_ID "${display[@]}" \
    TOVRA_HOSTS="$TOVRA_HOSTS" TOVRA_HOST="$host" \
    TOVRA_HOST_ADDR="$SUBNET_PREFIX.$((HOST_OFFSET + n))" \
    HOME="$home/home" TOVRA_HOME="$home/tovra" \
    XDG_CONFIG_HOME="$home/xdg/config" XDG_DATA_HOME="$home/xdg/data" \
    XDG_CACHE_HOME="$home/xdg/cache" XDG_STATE_HOME="$home/xdg/state" \
    XDG_RUNTIME_DIR="$home/xdg/runtime" \
    sh -c 'hostname "$0" && exec "$@"' "$host" "$@"
}

cmd_addr() {
  state
  local n
  n=$(host_number "${1:-}")
  echo "$SUBNET_PREFIX.$((HOST_OFFSET + n))"
}

cmd_display() {
  state
  local n
  n=$(host_number "${1:-}")
  [ -f "$TOVRA_HOSTS/h$n/display" ] || die "$1 não tem display (use up N --x)"
  cat "$TOVRA_HOSTS/h$n/display"
}

cmd_pulse() {
  state
  local n
  n=$(host_number "${1:-}")
  [ -f "$TOVRA_HOSTS/h$n/pulse.pid" ] || die "$1 não tem servidor de som (use up N --sound)"
  echo "unix:$TOVRA_HOSTS/h$n/pulse/native"
}

# Ends HOST's X server at once (SIGKILL, as a crash would); its display number stays the run's.
cmd_stop_display() {
  state
  local n
  n=$(host_number "${1:-}")
  local home="$TOVRA_HOSTS/h$n"
  [ -f "$home/display.reserva" ] || die "$1 não tem display (use up N --x)"
  local pid
  pid=$(cat "$home/xvfb.pid")
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

# Starts HOST's X server again on its own display number, after stop-display.
cmd_start_display() {
  state
  local n
  n=$(host_number "${1:-}")
  local home="$TOVRA_HOSTS/h$n"
  [ -f "$home/display.reserva" ] || die "$1 não tem display (use up N --x)"
  local number
  number=$(cat "$home/display")
  number=${number#:}
  # The killed server's socket file is left behind; a new server replaces it.
  spawn_display "$home" "$number" || die "o Xvfb de $1 não voltou (veja $home/xvfb.log)"
}

cmd_monitors() {
  state
  local host=${1:-}
  cmd_display "$host" >/dev/null
  # One monitor must take the output "screen", or the whole-screen monitor stays as a third.
  "$0" run "$host" xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >/dev/null
  "$0" run "$host" xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null
}

cmd_down() {
  state
  stop_displays "$TOVRA_HOSTS"
  stop_sound "$TOVRA_HOSTS"
  remove_namespaces "$run_id"
  rm -rf "$TOVRA_HOSTS"
}

cmd_with() {
  local count=${1:-}
  [ $# -ge 2 ] || die "uso: hosts.sh with N [--x] [--sound] CMD..."
  shift
  local options=()
  while [ "${1:-}" = --x ] || [ "${1:-}" = --sound ]; do
    options+=("$1")
    shift
  done
  [ $# -ge 1 ] || die "uso: hosts.sh with N [--x] [--sound] CMD..."
  local dir
  dir=$(cmd_up "$count" "${options[@]}")
  export TOVRA_HOSTS=$dir
  child=
  trap 'end_command; cmd_down' EXIT
  # The command runs in the background so that a signal reaches this shell at once; the trap then
  # ends the command and the EXIT trap removes the hosts.
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  set +e
  # A session of its own: whatever the command leaves running on the machine ends with it.
  setsid "$@" &
  child=$!
  wait "$child"
  local status=$?
  set -e
  exit "$status"
}

# Ends what is left of the command's session (TERM, then KILL after up to 3 s).
end_command() {
  [ -n "${child:-}" ] || return 0
  kill -TERM -- "-$child" 2>/dev/null || return 0
  for _ in $(seq 30); do
    kill -0 -- "-$child" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$child" 2>/dev/null || true
}

main() {
  local command=${1:-}
  [ -n "$command" ] || die "uso: hosts.sh available|up|run|addr|display|pulse|monitors|stop-display|start-display|down|with ..."
  shift
  case "$command" in
    available) cmd_available ;;
    up) cmd_up "$@" ;;
    run) cmd_run "$@" ;;
    addr) cmd_addr "$@" ;;
    display) cmd_display "$@" ;;
    monitors) cmd_monitors "$@" ;;
    stop-display) cmd_stop_display "$@" ;;
    start-display) cmd_start_display "$@" ;;
    pulse) cmd_pulse "$@" ;;
    down) cmd_down ;;
    with) cmd_with "$@" ;;
    *) die "comando desconhecido: $command" ;;
  esac
}

main "$@"
