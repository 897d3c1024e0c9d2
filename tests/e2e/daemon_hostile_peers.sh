#!/usr/bin/env bash
# A stranger trickles: h3 keeps forty connections open to one computer's daemon port, each sending
# a frame one byte every half second, well within the per-read time-out. Meanwhile the paired
# computer dials in and gets its session, while the stranger is still at it; the trickled
# connections are cut at their deadline. Of the two paired computers, the one whose id sorts
# last is the one under attack: the other dials it, and it never dials out during the test.
# Then the paired computer opens an image-stream connection and sends nothing: the target lets it
# go when its 20-s wait for the first message is over.
# Then the paired computer opens 300 silent image-stream connections at once: the target serves
# two, closes the rest right after their Hello, says so in one line, and once they are gone its
# threads, descriptors and memory are back where they were. Last, it trickles a frame on two of
# them, a byte every half second, far within the 20-s wait of each read: each is cut at the
# deadline of a whole message (3 s here).
#   daemon_hostile_peers.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
export LC_ALL=C
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 3 "$0" "$harness" "$vantiro" "$client" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000

declare -A names=([h1]=Sala [h2]=Cozinha) ids
for h in h1 h2; do ids[$h]=$(TOVRA_NAME=${names[$h]} "$harness" run "$h" "$client" identity); done
if [[ "${ids[h1]}" < "${ids[h2]}" ]]; then dialler=h1 target=h2; else dialler=h2 target=h1; fi
for h in h1 h2; do
  other=$([ "$h" = h1 ] && echo h2 || echo h1)
  echo "[{\"id\":\"${ids[$other]}\",\"name\":\"${names[$other]}\"}]" >"$TOVRA_HOSTS/$h/tovra/peers.json"
done

# The target's housekeeping never runs during the test, so it never dials out itself. In a
# sanitizer build, freed memory is kept aside only briefly and given back soon, as the system's
# allocator would once the program has trimmed it: the memory measured is the program's.
TOVRA_TEST_HOUSEKEEPING_MS=600000 TOVRA_TEST_MESSAGE_LIMIT_MS=3000 \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=4:allocator_release_to_os_interval_ms=200" \
  "$harness" run "$target" "$vantiro" >"$logs/target" 2>&1 &
pid_target=$!
wait_for_line "$logs/target" "Vantiro 0.4.1 iniciando (linux)"
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^tovra rodando como ".*" na porta \([0-9]*\)$/\1/p' "$logs/target")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "FALHOU: sem porta" >&2; cat "$logs/target" >&2; exit 1; }

target_addr=$("$harness" addr "$target")
"$harness" run h3 "$client" trickle "$target_addr:$port" 40 20 >"$logs/stranger" 2>&1 &
pid_stranger=$!
sleep 1

TOVRA_TEST_HOUSEKEEPING_MS=300 \
  "$harness" run "$dialler" "$vantiro" >"$logs/dialler" 2>&1 &
pid_dialler=$!
wait_for_line "$logs/target" "conectado a ${names[$dialler]}"
wait_for_line "$logs/dialler" "conectado a ${names[$target]}"
kill -0 "$pid_stranger" 2>/dev/null || {
  echo "FALHOU: a sessão só veio depois que o estranho parou" >&2
  exit 1
}
wait_for_line "$logs/target" "conexão recebida descartada: prazo da conexão esgotado"

kill "$pid_stranger" 2>/dev/null || true
wait_bounded "$pid_stranger" 10 "fim do estranho" || true

quiet=$("$harness" run "$dialler" "$client" quiet "$target_addr:$port" Stream 25)
[ "$quiet" = "fechada pelo outro lado" ] || {
  echo "FALHOU: a conexão de imagem calada não foi encerrada em 25 s: $quiet" >&2
  cat "$logs/target" >&2
  exit 1
}
wait_for_line "$logs/target" "a imagem de ${names[$dialler]} não pôde ser mostrada: Resource temporarily unavailable"

# The target's threads, descriptors and resident memory (kB).
[ "$(readlink "/proc/$pid_target/exe")" = "$(readlink -f "$vantiro")" ] || {
  echo "FALHOU: não achei o processo do alvo" >&2
  exit 1
}
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$pid_target/status"; }
descriptors() { ls "/proc/$pid_target/fd" | wc -l; }
resident() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid_target/status"; }
base_threads=$(threads) base_fds=$(descriptors) base_rss=$(resident)

"$harness" run "$dialler" "$client" burst "$target_addr:$port" Stream 300 3 >"$logs/burst" 2>&1 &
pid_burst=$!
wait_for_match "$logs/burst" '^servidas [0-9]+ recusadas [0-9]+$' 100 || {
  echo "FALHOU: a rajada não terminou de abrir: $(cat "$logs/burst")" >&2
  exit 1
}
peak_threads=$(threads) peak_fds=$(descriptors) peak_rss=$(resident)
wait "$pid_burst"
echo "rajada: $(head -n 1 "$logs/burst"); threads $base_threads → $peak_threads," \
  "descritores $base_fds → $peak_fds, memória $base_rss → $peak_rss kB"
grep -qxF "servidas 2 recusadas 298" "$logs/burst" || {
  echo "FALHOU: a rajada: $(cat "$logs/burst")" >&2
  exit 1
}
((peak_threads <= base_threads + 8 && peak_fds <= base_fds + 8)) || {
  echo "FALHOU: a rajada custou threads ou descritores demais" >&2
  exit 1
}
refusal="recusando conexões Stream de ${names[$dialler]}: 2 já abertas"
wait_for_line "$logs/target" "$refusal"
back=""
for _ in $(seq 100); do
  after_threads=$(threads) after_fds=$(descriptors) after_rss=$(resident)
  if ((after_threads <= base_threads && after_fds <= base_fds)); then back=yes; break; fi
  sleep 0.1
done
echo "depois: threads $after_threads, descritores $after_fds, memória $after_rss kB"
[ -n "$back" ] || { echo "FALHOU: threads ou descritores não voltaram" >&2; exit 1; }
((after_rss <= base_rss + 16384)) || { echo "FALHOU: a memória não voltou" >&2; exit 1; }
[ "$(grep -cxF "$refusal" "$logs/target")" -eq 1 ] || {
  echo "FALHOU: a recusa da rajada foi dita mais de uma vez" >&2
  exit 1
}

trickled=$("$harness" run "$dialler" "$client" tricklerole "$target_addr:$port" Stream 2 20)
[[ "$trickled" =~ ^cortadas\ 2\ de\ 2\ em\ [0-9]+\ s$ ]] || {
  echo "FALHOU: as conexões que gotejam não foram cortadas: $trickled" >&2
  cat "$logs/target" >&2
  exit 1
}
wait_for_line "$logs/target" \
  "a imagem de ${names[$dialler]} não pôde ser mostrada: a mensagem não chegou inteira a tempo"
stop_cleanly "$pid_dialler" "${names[$dialler]}"
stop_cleanly "$pid_target" "${names[$target]}"
echo ok
