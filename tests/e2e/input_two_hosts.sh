#!/usr/bin/env bash
# Two simulated computers with displays share one mouse and keyboard. Sala (h1) has Cozinha (h2)
# placed on its right (settings.json written before the start); both are paired through their
# peers.json. Synthetic input on Sala counts as physical there (TOVRA_TEST_XTEST_IS_PHYSICAL=1).
# Pushing against Sala's right edge hands control to Cozinha: its pointer appears at the entry
# point, follows further moves, and a click and a typed word reach an X client on Cozinha. A push
# back after the crossing's grace returns control, and nothing stays held on Cozinha.
#   input_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xev >/dev/null || {
    echo "skip: Xvfb, xdotool ou xev indisponível" >&2
    exit 77
  }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" --inside
fi

logs=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT

export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_SESSION_TIMEOUT_MS=3000
export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000

declare -A names=([h1]=Sala [h2]=Cozinha) ids
for h in h1 h2; do
  ids[$h]=$(TOVRA_NAME=${names[$h]} "$harness" run "$h" "$client" identity)
done
# Each knows the other's system from an earlier meeting: a session accepted before discovery
# still takes the other's screens.
echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Cozinha\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"${ids[h1]}\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
echo "{\"placement\":{\"${ids[h2]}\":{\"edge\":\"right\",\"offset\":0.5,\"at\":5}}}" \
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

location() { "$harness" run "$1" xdotool getmouselocation --shell | head -n 2 | tr '\n' ' '; }
xy() { # HOST -> "X Y"
  "$harness" run "$1" xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | tr '\n' ' '
}
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Cozinha:" >&2; cat "$logs/h2" >&2
  echo "--- xev:" >&2; cat "$logs/xev" >&2
  exit 1
}

"$harness" run h2 xdotool mousemove 100 100
"$harness" run h1 xdotool mousemove 3839 400
for _ in 1 2 3 4 5 6; do
  "$harness" run h1 xdotool mousemove_relative 10 0
done
wait_for_line "$logs/h1" \
  "→ teclado e mouse em Cozinha (Ctrl+Alt+F12 no Windows ou Control+Option+Esc no Mac traz de volta)" 10 ||
  fail "o controle não passou"
wait_for_line "$logs/h2" "← teclado e mouse de Sala" 10 || fail "Cozinha não recebeu o controle"
read -r bx by <<<"$(xy h2)"
((bx <= 2 && by >= 395 && by <= 405)) || fail "ponteiro de Cozinha em $bx,$by, não na entrada"

# Further moves on Sala move Cozinha's pointer.
"$harness" run h1 xdotool mousemove_relative 50 30
tries=50
while ((tries-- > 0)); do
  read -r nx ny <<<"$(xy h2)"
  ((nx > bx + 20 && ny > by + 10)) && break
  sleep 0.1
done
((nx > bx + 20 && ny > by + 10)) || fail "o ponteiro de Cozinha não seguiu: $nx,$ny"

# A click and a word.
"$harness" run h1 xdotool click 1
"$harness" run h1 xdotool type --delay 50 oi
tries=50
while ((tries-- > 0)); do
  grep -q 'keysym 0x69, i)' "$logs/xev" && break
  sleep 0.1
done
grep -q '^ButtonPress event' "$logs/xev" || fail "o clique não chegou a Cozinha"
grep -q '^ButtonRelease event' "$logs/xev" || fail "o clique não terminou em Cozinha"
grep -q 'keysym 0x6f, o)' "$logs/xev" || fail "a tecla o não chegou a Cozinha"
grep -q 'keysym 0x69, i)' "$logs/xev" || fail "a tecla i não chegou a Cozinha"

# Back: to Cozinha's left edge, then a push of 12 px beyond it once the crossing's grace is over.
"$harness" run h1 xdotool mousemove_relative -- -50 0
sleep 0.3
"$harness" run h1 xdotool mousemove_relative -- -12 0
wait_for_line "$logs/h1" "← teclado e mouse de volta" 10 || fail "o controle não voltou"
wait_for_line "$logs/h2" "→ teclado e mouse devolvidos a Sala" 10 || fail "Cozinha não devolveu"

# Nothing held on Cozinha: every press seen has its release.
presses=$(grep -c '^KeyPress event' "$logs/xev" || true)
releases=$(grep -c '^KeyRelease event' "$logs/xev" || true)
bpress=$(grep -c '^ButtonPress event' "$logs/xev" || true)
brelease=$(grep -c '^ButtonRelease event' "$logs/xev" || true)
((presses == releases && bpress == brelease)) ||
  fail "ficou algo apertado em Cozinha: $presses/$releases teclas, $bpress/$brelease botões"
"$harness" run h2 xdotool getmouselocation >/dev/null

stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Cozinha
pids=()
echo ok
