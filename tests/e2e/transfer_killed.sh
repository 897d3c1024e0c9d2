#!/usr/bin/env bash
# A file cut short on its way in. Sala (h1, the tests' client) announces relatorio.pdf of 10 MB to
# Cozinha (h2, the program) and sends its first 3 MB; Cozinha is killed in the middle of the file.
# Nothing named relatorio.pdf is left in Cozinha's received-files folder, only the hidden file the
# bytes went into; Cozinha's next start removes it and leaves the user's files that only begin
# like it, and the file sent whole afterwards lands under its own name, which Sala's delivery line
# shows.
#   transfer_killed.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$harness" "$vantiro" "$client" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  for log in "$logs"/h2* "$logs/client"; do
    [ -e "$log" ] && { echo "--- $log:" >&2; cat "$log" >&2; }
  done
  ls -la "$received" >&2 || true
  exit 1
}

export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
id1=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
TOVRA_NAME=Cozinha "$harness" run h2 "$client" identity >/dev/null
echo "[{\"id\":\"$id1\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
received=$TOVRA_HOSTS/h2/recebidos

start_cozinha() { # LOG
  "$harness" run h2 env TOVRA_NO_INPUT=1 TOVRA_DOWNLOADS="$received" "$vantiro" >"$logs/$1" 2>&1 &
  pid_h2=$!
  pids+=($pid_h2)
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^tovra rodando como ".*" na porta \([0-9]*\)$/\1/p' "$logs/$1" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  fail "Cozinha não abriu a porta"
}

start_cozinha h2
addr=$("$harness" addr h2)

# Sala sends 3 MB of the 10 it announced and holds the connection open.
mkfifo "$logs/hold"
TOVRA_NAME=Sala "$harness" run h1 "$client" sendpart "$addr:$port" relatorio.pdf 10000000 3000000 \
  <"$logs/hold" >"$logs/client" 2>&1 &
pid_client=$!
pids+=($pid_client)
exec 3>"$logs/hold"
wait_for_line "$logs/h2" "← recebendo $received/relatorio.pdf de Sala (10000000 bytes)" ||
  fail "Cozinha não começou a receber"
partial=""
for _ in $(seq 200); do
  partial=$(find "$received" -maxdepth 1 -name '.tovra-recebendo-*' -size 3000000c | head -n 1)
  [ -n "$partial" ] && break
  sleep 0.1
done
[ -n "$partial" ] || fail "os 3 MB não estão num arquivo oculto"
[ ! -e "$received/relatorio.pdf" ] || fail "o arquivo incompleto já tem o nome final"

# Cozinha is killed mid-file: what it left has no final name.
kill -KILL "$pid_h2"
wait_bounded "$pid_h2" 10 "fim de Cozinha com SIGKILL" || (($? != 124)) || fail "Cozinha não morreu"
exec 3>&-
wait_bounded "$pid_client" 30 "fim do remetente" || true
[ ! -e "$received/relatorio.pdf" ] || fail "o arquivo cortado ficou com o nome final"
[ "$(ls -A "$received")" = "$(basename "$partial")" ] || fail "sobrou outra coisa: $(ls -A "$received")"

# Files of the user's that merely begin like the hidden name are not leftovers.
pid_gone=$(basename "$partial" | sed 's/^\.tovra-recebendo-\([0-9]*\)-.*/\1/')
own=(".tovra-recebendo-notas da Joana.txt" ".tovra-recebendo-$pid_gone-7.ods")
for name in "${own[@]}"; do echo "do usuário" >"$received/$name"; done

# The next start removes the leftover and nothing else; the file sent whole takes its own name.
start_cozinha h2-again
wait_for_line "$logs/h2-again" "apaguei 1 arquivo(s) recebido(s) pela metade em $received" ||
  fail "a sobra não foi apagada"
for name in "${own[@]}"; do
  [ "$(cat "$received/$name" 2>/dev/null)" = "do usuário" ] || fail "apagou $name"
  rm -- "$received/$name"
done
[ -z "$(ls -A "$received")" ] || fail "sobrou: $(ls -A "$received")"
head -c 3000000 /dev/urandom >"$TOVRA_HOSTS/h1/relatorio.pdf"
out=$(TOVRA_NAME=Sala "$harness" run h1 "$client" send "$addr:$port" \
  "$TOVRA_HOSTS/h1/relatorio.pdf") || fail "o envio falhou: $out"
[ "$(tail -n 1 <<<"$out")" = entregue ] || fail "o envio falhou: $out"
# The sender's delivery line names the path the file was saved under over there.
grep -qF "→ entregue em $received/relatorio.pdf (" <<<"$out" || fail "a linha de entrega: $out"
cmp -s "$received/relatorio.pdf" "$TOVRA_HOSTS/h1/relatorio.pdf" || fail "chegou diferente"
[ "$(ls -A "$received")" = relatorio.pdf ] || fail "sobrou: $(ls -A "$received")"
stop_cleanly "$pid_h2" Cozinha || fail "Cozinha não terminou bem"
pids=()
echo ok
