# Set-up shared by the input sharing e2e scripts (sourced after lib.sh, inside the harness with
# two displays). Sala (h1) has Cozinha (h2) placed on its right; both are paired through their
# peers.json. Synthetic input on Sala counts as physical there (TOVRA_TEST_XTEST_IS_PHYSICAL=1).
# The caller sets harness, vantiro and client (or defines its own input_identity).

# Prints the identity (public key) of host $1 named $2.
input_identity() { TOVRA_NAME=$2 "$harness" run "$1" "$client" identity; }

# Re-runs the calling script inside the harness unless it already runs there (its 4th argument is
# --inside); skips (77) without Xvfb, xdotool or xev.
input_enter_harness() {
  if [ "${4:-}" != --inside ]; then
    "$harness" available || exit $?
    command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xev >/dev/null || {
      echo "skip: Xvfb, xdotool ou xev indisponível" >&2
      exit 77
    }
    exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" --inside
  fi
}

# Starts xev on Cozinha and both programs, and waits until Sala offers Cozinha on its right edge.
# $1: extra members of Sala's settings.json (e.g. '"mode":"touch",'), empty by default.
# INPUT_SESSION_TIMEOUT_MS, when set, replaces the 3 s session time-out; INPUT_REAL_TIMES, when
# set, keeps the program's own Ping period and session time-out.
input_start_pair() {
  local extra=${1:-}
  logs=$(mktemp -d)
  pids=()
  trap input_cleanup EXIT

  if [ -z "${INPUT_REAL_TIMES:-}" ]; then
    export TOVRA_TEST_HOUSEKEEPING_MS=300
    export TOVRA_TEST_SESSION_TIMEOUT_MS=${INPUT_SESSION_TIMEOUT_MS:-3000}
  fi
  export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000

  declare -A names=([h1]=Sala [h2]=Cozinha)
  declare -gA ids
  local h
  for h in h1 h2; do
    ids[$h]=$(input_identity "$h" "${names[$h]}")
  done
  # Each knows the other's system from an earlier meeting: a session accepted before discovery
  # still takes the other's screens.
  echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Cozinha\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
  echo "[{\"id\":\"${ids[h1]}\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
  echo "{${extra}\"placement\":{\"${ids[h2]}\":{\"edge\":\"right\",\"offset\":0.5,\"at\":5}}}" \
    >"$TOVRA_HOSTS/h1/tovra/settings.json"

  # What an X client on Cozinha sees of keys and buttons (no window manager: focus follows the
  # pointer, and with no other window every event reaches the root).
  "$harness" run h2 stdbuf -oL xev -root -event keyboard -event button >"$logs/xev" 2>&1 &
  pids+=($!)

  "$harness" run h1 env TOVRA_TEST_XTEST_IS_PHYSICAL=1 "$vantiro" >"$logs/h1" 2>&1 &
  pid_h1=$!
  pids+=($pid_h1)
  "$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
  pid_h2=$!
  pids+=($pid_h2)

  wait_for_line "$logs/h1" "conectado a Cozinha"
  wait_for_line "$logs/h2" "conectado a Sala"
  wait_for_line "$logs/h1" "captura de teclado e mouse instalada"
  wait_for_line "$logs/h1" \
    "teclado e mouse: leve o cursor até a borda direita de um monitor que não tenha outro desse lado para controlar Cozinha"
}

input_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}

readonly LINE_CONTROL_OUT="→ teclado e mouse em Cozinha (Ctrl+Alt+F12 no Windows ou Control+Option+Esc no Mac traz de volta)"
readonly LINE_CONTROL_IN="← teclado e mouse de Sala"
readonly LINE_BACK="← teclado e mouse de volta"
readonly LINE_GIVEN_BACK="→ teclado e mouse devolvidos a Sala"

xy() { # HOST -> "X Y"
  "$harness" run "$1" xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | tr '\n' ' '
}

fail() {
  echo "FALHOU: ${scenario_name:+[$scenario_name] }$*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Cozinha:" >&2; cat "$logs/h2" >&2
  echo "--- xev:" >&2; cat "$logs/xev" >&2
  exit 1
}

# Fails unless every key and button press xev saw on Cozinha has its release.
expect_nothing_held() {
  local presses releases bpress brelease
  presses=$(grep -c '^KeyPress event' "$logs/xev" || true)
  releases=$(grep -c '^KeyRelease event' "$logs/xev" || true)
  bpress=$(grep -c '^ButtonPress event' "$logs/xev" || true)
  brelease=$(grep -c '^ButtonRelease event' "$logs/xev" || true)
  ((presses == releases && bpress == brelease)) ||
    fail "ficou algo apertado em Cozinha: $presses/$releases teclas, $bpress/$brelease botões"
}

# Pushes six times against Sala's right edge at height $1 (default 400) and waits for the crossing.
cross_to_cozinha() {
  local y=${1:-400} _
  "$harness" run h2 xdotool mousemove 100 100
  "$harness" run h1 xdotool mousemove 3839 "$y"
  for _ in 1 2 3 4 5 6; do
    "$harness" run h1 xdotool mousemove_relative 10 0
  done
  wait_for_line "$logs/h1" "$LINE_CONTROL_OUT" 10 || fail "o controle não passou"
  wait_for_line "$logs/h2" "$LINE_CONTROL_IN" 10 || fail "Cozinha não recebeu o controle"
}

# Stops both programs, each of which must exit with status 0.
input_stop_pair() {
  stop_cleanly "$pid_h1" Sala
  stop_cleanly "$pid_h2" Cozinha
  pids=()
  rm -rf "$logs"
}

# Waits until HOST's pointer satisfies the arithmetic test $2 on x and y (e.g. 'x == 3835');
# leaves x and y set. The 5 s limit is a safety net for a cursor that never moves.
wait_pointer() {
  local host=$1 test=$2 tries=50
  while ((tries-- > 0)); do
    read -r x y <<<"$(xy "$host")"
    (($test)) && return 0
    sleep 0.1
  done
  return 1
}
