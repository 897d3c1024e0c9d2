#!/usr/bin/env bash
# Two simulated computers with displays share their clipboards across gaps. Sala (h1) and Cozinha
# (h2) are paired through their peers.json; xclip plays the other programs of each desktop.
# 1. A text copied on Sala while Cozinha's program is stopped never reaches Cozinha, not even
#    once it connects again; the next copy on Sala does.
# 2. Cozinha's network link goes down; Cozinha copies, then Sala copies, both while the session
#    still stands. When the link is back, each keeps its own copy: neither takes the other's over
#    the one made on it meanwhile, and no copy vanishes from where it was made. A copy made after
#    that crosses again.
# 3. The same, but the link stays down until both sessions have ended, and Sala copies only then:
#    Sala keeps its copy over the one Cozinha gives when the new session opens, and never gives
#    its own, made with no session.
# 4. Both programs again with the usual Ping period and liveness limit: outages of 9, 13 and 17 s
#    that the sessions outlive, in three orders (Sala then Cozinha copying during it; Cozinha then
#    Sala; Sala during it and Cozinha every second from 0.5 s after it). Each keeps the copy made
#    on it, Cozinha never takes Sala's older copy over its own, and once both have heard each
#    other a copy on either pastes on the other within 1 s.
#   clip_gap_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT
# CLIP_OUTAGE_ROUNDS (1 by default) repeats part 4; CLIP_OUTAGE_ORDERS ("1 2 3") picks its orders.
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xclip >/dev/null || {
    echo "skip: Xvfb ou xclip indisponível" >&2
    exit 77
  }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" --inside
fi

start_logs

fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1"* >&2
  echo "--- Cozinha:" >&2; cat "$logs/h2"* >&2
  exit 1
}

# A silence is noticed after 1.5 s; a session ends after 8 s without a word.
export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_SILENCE_MS=1500
export TOVRA_TEST_SESSION_TIMEOUT_MS=8000
export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
id1=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
id2=$(TOVRA_NAME=Cozinha "$harness" run h2 "$client" identity)
echo "[{\"id\":\"$id2\",\"name\":\"Cozinha\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"$id1\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"

start_cozinha() { # LOG: Cozinha's program, its output in LOG
  "$harness" run h2 env TOVRA_NO_INPUT=1 "$vantiro" >"$1" 2>&1 &
  pid_h2=$!
  pids+=($pid_h2)
}
# Both programs, their output in $logs/h1SUFFIX and $logs/h2SUFFIX, until they are connected;
# WHEN ends the failure texts.
start_both() { # SUFFIX WHEN
  "$harness" run h1 env TOVRA_NO_INPUT=1 "$vantiro" >"$logs/h1$1" 2>&1 &
  pid_h1=$!
  pids+=($pid_h1)
  start_cozinha "$logs/h2$1"
  wait_for_line "$logs/h1$1" "conectado a Cozinha" || fail "Sala não conectou$2"
  wait_for_line "$logs/h2$1" "conectado a Sala" || fail "Cozinha não conectou$2"
}
start_both "" ""

copy() { # HOST TEXT: another program on HOST copies TEXT
  printf '%s' "$2" | "$harness" run "$1" xclip -selection clipboard -t UTF8_STRING -i
}
paste() { # HOST: what another program on HOST pastes
  "$harness" run "$1" xclip -selection clipboard -t UTF8_STRING -o 2>/dev/null
}
# Waits until HOST pastes TEXT, looking every 0.1 s for TRIES looks (200: 20 s, a safety net and
# not a measure).
wait_paste() { # HOST TEXT [TRIES]
  local tries=${3:-200}
  while ((tries-- > 0)); do
    [ "$(paste "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
count() { grep -cxF -- "$2" "$1" || true; }
# Waits until LOG holds line LINE more than N times; LIMIT seconds (20 by default) is the safety
# net.
wait_count() { # LOG LINE N [LIMIT]
  local tries=$((${4:-20} * 10))
  while ((tries-- > 0)); do
    (($(count "$1" "$2") > $3)) && return 0
    sleep 0.1
  done
  return 1
}
received() { echo "← área de transferência recebida ($1 caracteres)"; }

# 1. A copy made while Cozinha's program is stopped.
copy h1 "antes de parar"
wait_paste h2 "antes de parar" || fail "o primeiro texto não colou em Cozinha"
stop_cleanly "$pid_h2" Cozinha || fail "Cozinha não parou"
wait_for_line "$logs/h1" "desconectado de Cozinha" || fail "Sala não viu Cozinha sair"
missed="copiado com Cozinha parada"
copy h1 "$missed"
# Nothing tells when Sala's program has looked at its clipboard; it looks every 400 ms.
sleep 1
start_cozinha "$logs/h2b"
wait_for_line "$logs/h2b" "conectado a Sala" || fail "Cozinha não conectou de novo"
wait_count "$logs/h1" "conectado a Cozinha" 1 || fail "Sala não conectou de novo"
copy h1 "a seguinte"
wait_paste h2 "a seguinte" || fail "a cópia seguinte não colou em Cozinha"
grep -qxF "$(received ${#missed})" "$logs/h2b" &&
  fail "Cozinha recebeu o que Sala copiou enquanto ela estava parada"

# 2. Both copy while the link is down: Cozinha first, then Sala.
"$harness" run h2 ip link set eth0 down
theirs="da Cozinha, sem rede"
mine="de Sala, com Cozinha fora do ar"
unsent="→ área de transferência enviada a 0 dispositivo(s)"
copy h2 "$theirs"
wait_count "$logs/h2b" "$unsent" 0 || fail "a cópia de Cozinha não foi contada como não enviada"
copy h1 "$mine"
wait_count "$logs/h1" "$unsent" 0 || fail "a cópia de Sala não foi contada como não enviada"
"$harness" run h2 ip link set eth0 up

# Each refuses the copy the other gives back from the gap, and keeps its own.
wait_for_line "$logs/h1" \
  "fica a cópia feita aqui; não pus a que veio de Cozinha (${#theirs} caracteres)" 30 ||
  fail "Sala não ficou com a sua cópia"
wait_for_line "$logs/h2b" \
  "fica a cópia feita aqui; não pus a que veio de Sala (${#mine} caracteres)" 30 ||
  fail "Cozinha não ficou com a sua cópia"
[ "$(paste h1)" = "$mine" ] || fail "Sala cola outra coisa: $(paste h1)"
[ "$(paste h2)" = "$theirs" ] || fail "Cozinha cola outra coisa: $(paste h2)"

# 3. Both copy during a gap that outlasts the sessions, Sala after they have ended.
"$harness" run h2 ip link set eth0 down
theirs3="da Cozinha, antes de cair a sessao"
mine3="de Sala, sem sessao"
copy h2 "$theirs3"
wait_count "$logs/h2b" "$unsent" 1 || fail "a segunda cópia de Cozinha não foi contada como não enviada"
wait_count "$logs/h1" "desconectado de Cozinha" 1 30 || fail "a sessão de Sala não terminou"
wait_for_line "$logs/h2b" "desconectado de Sala" 30 || fail "a sessão de Cozinha não terminou"
copy h1 "$mine3"
# Nothing tells when Sala's program has looked at its clipboard; it looks every 400 ms.
sleep 1
"$harness" run h2 ip link set eth0 up
wait_for_line "$logs/h1" \
  "fica a cópia feita aqui; não pus a que veio de Cozinha (${#theirs3} caracteres)" 30 ||
  fail "Sala não ficou com a cópia feita sem sessão"
[ "$(paste h1)" = "$mine3" ] || fail "Sala cola outra coisa: $(paste h1)"
[ "$(paste h2)" = "$theirs3" ] || fail "Cozinha cola outra coisa: $(paste h2)"

# A copy made now crosses. What still comes from the gap is kept out for a few seconds after
# the link returns, so the copy is made again, each time a new text, until one pastes there.
crossed=
for n in 1 2 3 4 5 6 7 8 9; do
  copy h1 "depois da volta $n"
  if wait_count "$logs/h2b" "$(received 17)" 0 2; then
    crossed=$n
    break
  fi
done
[ -n "$crossed" ] || fail "nenhuma cópia feita depois da volta chegou a Cozinha"
wait_paste h2 "depois da volta $crossed" || fail "Cozinha não cola a cópia que chegou"

# Neither ever took the other's copy from a gap.
for len in ${#theirs} ${#theirs3}; do
  grep -qxF "$(received $len)" "$logs/h1" && fail "Sala pôs uma cópia de Cozinha da queda"
done
for len in ${#mine} ${#mine3}; do
  grep -qxF "$(received $len)" "$logs/h2b" && fail "Cozinha pôs uma cópia de Sala da queda"
done

# 4. Outages of 9, 13 and 17 s that the sessions outlive, with the program's own Ping period and
# liveness limit, in the three orders that used to lose or cross copies; each direction of the
# link comes back at the pace of its own retransmissions. Whatever the order, each side keeps the copy made
# on it during the outage (or after it, before it heard the other again), and once both have
# heard each other a new copy crosses within 1 s.
stop_cleanly "$pid_h1" Sala || fail "Sala não parou"
stop_cleanly "$pid_h2" Cozinha || fail "Cozinha não parou"
pids=()
export TOVRA_TEST_HOUSEKEEPING_MS=5000 TOVRA_TEST_SILENCE_MS=12500
export TOVRA_TEST_SESSION_TIMEOUT_MS=30000
start_both c " para as quedas"
refused() { echo "fica a cópia feita aqui; não pus a que veio de $1 ($2 caracteres)"; }
# After both have heard each other: a copy on FROM pastes on TO within 1 s (after the copy is seen
# by FROM's program, which looks every 400 ms).
crosses() { # FROM TO TEXT
  copy "$1" "$3"
  sleep 0.5
  wait_paste "$2" "$3" 10 || fail "a cópia '$3' não chegou a $2 em 1 s: $(paste "$2")"
}
outage() { # ROUND ORDER: 1 Sala then Cozinha, 2 Cozinha then Sala, 3 Sala during, Cozinha after
  local round=$1 order=$2 sala cozinha
  sala="sala na queda $round.$order"
  cozinha="cozinha na queda $round.$order"
  local seen_h1 seen_h2 took_h2
  seen_h1=$(count "$logs/h1c" "$(refused Cozinha ${#cozinha})")
  seen_h2=$(count "$logs/h2c" "$(refused Sala ${#sala})")
  took_h2=$(count "$logs/h2c" "$(received ${#sala})")
  "$harness" run h2 ip link set eth0 down
  sleep 2
  case $order in
    1) copy h1 "$sala"; sleep 2; copy h2 "$cozinha"; sleep 5 ;;
    2) copy h2 "$cozinha"; sleep 2; copy h1 "$sala"; sleep 9 ;;
    3) copy h1 "$sala"; sleep 15 ;;
  esac
  "$harness" run h2 ip link set eth0 up
  if [ "$order" = 3 ]; then
    # Cozinha copies 0.5 s after the link returns and again every second, each a new text of the
    # same length; the last one stands.
    sleep 0.5
    local n
    for n in 1 2 3 4 5 6 7 8; do
      cozinha="cozinha depois $round.$n"
      copy h2 "$cozinha"
      sleep 1
    done
  fi
  if [ "$order" != 3 ]; then
    # Each has heard the other: each refused the copy the other made during the outage.
    wait_count "$logs/h1c" "$(refused Cozinha ${#cozinha})" "$seen_h1" 30 ||
      fail "rodada $round.$order: Sala não ficou com a sua cópia"
    wait_count "$logs/h2c" "$(refused Sala ${#sala})" "$seen_h2" 30 ||
      fail "rodada $round.$order: Cozinha não ficou com a sua cópia"
    sleep 2
    [ "$(paste h1)" = "$sala" ] || fail "rodada $round.$order: Sala cola outra coisa: $(paste h1)"
  else
    # Cozinha has heard Sala's copy from the outage (and refused it), and Sala a copy of Cozinha
    # (refused when made before Cozinha heard it, applied after).
    local tries=300
    while (($(count "$logs/h2c" "$(refused Sala ${#sala})") <= seen_h2)) &&
      (($(count "$logs/h2c" "$(received ${#sala})") <= took_h2)); do
      ((tries-- > 0)) || fail "rodada $round.$order: Cozinha não ouviu Sala de volta"
      sleep 0.1
    done
    sleep 2
    [ "$(paste h1)" = "$sala" ] || [ "$(paste h1)" = "$cozinha" ] ||
      fail "rodada $round.$order: Sala cola outra coisa: $(paste h1)"
  fi
  [ "$(paste h2)" = "$cozinha" ] ||
    fail "rodada $round.$order: Cozinha cola outra coisa: $(paste h2)"
  crosses h2 h1 "cozinha de volta $round.$order"
  crosses h1 h2 "sala de volta $round.$order"
}
for round in $(seq 1 "${CLIP_OUTAGE_ROUNDS:-1}"); do
  for order in ${CLIP_OUTAGE_ORDERS:-1 2 3}; do outage "$round" "$order"; done
done

stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Cozinha
pids=()
echo ok
