#!/usr/bin/env bash
# Two simulated computers with displays share their clipboards and send a file. Sala (h1) and
# Cozinha (h2) are paired through their peers.json and run the program; xclip plays the other
# programs of each desktop. Text copied on one pastes on the other and back; a text of 1 MiB
# (served by INCR) arrives whole; a PNG copied on Sala pastes on Cozinha with the same pixels; two
# files copied on Sala paste on Cozinha as a file list of received copies; a file sent from Sala
# lands in Cozinha's received-files folder with its SHA-256.
#   clip_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
here=$(dirname "$0")
source "$here/lib.sh"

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
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Cozinha:" >&2; cat "$logs/h2" >&2
  exit 1
}

export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_SESSION_TIMEOUT_MS=3000
export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
id1=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
id2=$(TOVRA_NAME=Cozinha "$harness" run h2 "$client" identity)
echo "[{\"id\":\"$id2\",\"name\":\"Cozinha\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"$id1\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
received=$TOVRA_HOSTS/h2/recebidos

"$harness" run h1 env TOVRA_NO_INPUT=1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)
"$harness" run h2 env TOVRA_NO_INPUT=1 TOVRA_DOWNLOADS="$received" "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
wait_for_line "$logs/h1" "conectado a Cozinha" || fail "Sala não conectou"
wait_for_line "$logs/h2" "conectado a Sala" || fail "Cozinha não conectou"

copy() { # HOST TARGET FILE: another program on HOST copies FILE's bytes as TARGET
  "$harness" run "$1" xclip -selection clipboard -t "$2" -i <"$3"
}
paste() { # HOST TARGET: what another program on HOST pastes as TARGET
  "$harness" run "$1" xclip -selection clipboard -t "$2" -o 2>/dev/null
}
# Waits until the paste of TARGET on HOST satisfies CHECK (a command reading the paste on its
# standard input); 20 s is the safety net, not a measure. Prints the seconds it took.
wait_paste() { # HOST TARGET CHECK...
  local host=$1 target=$2 start tries=200
  shift 2
  start=$(date +%s.%N)
  while ((tries-- > 0)); do
    if paste "$host" "$target" >"$logs/pasted" && "$@" <"$logs/pasted"; then
      awk "BEGIN { printf \"%.2f\\n\", $(date +%s.%N) - $start }" >>"$logs/times"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
same_as() { cmp -s - "$1"; }

# Text, both ways.
printf 'olá de Sala' >"$logs/t1"
copy h1 UTF8_STRING "$logs/t1"
wait_paste h2 UTF8_STRING same_as "$logs/t1" || fail "o texto de Sala não colou em Cozinha"
printf 'e de volta, da Cozinha ✓' >"$logs/t2"
copy h2 UTF8_STRING "$logs/t2"
wait_paste h1 UTF8_STRING same_as "$logs/t2" || fail "o texto de Cozinha não colou em Sala"

# The largest text a session carries, 1 MiB: Cozinha serves it by INCR.
python3 -c "import sys; sys.stdout.write(''.join('linha %07d\n' % i for i in range(95326))[:1048576])" >"$logs/big"
[ "$(stat -c %s "$logs/big")" = 1048576 ] || fail "texto grande com tamanho errado"
copy h1 UTF8_STRING "$logs/big"
wait_paste h2 UTF8_STRING same_as "$logs/big" || fail "o texto de 1 MiB não chegou inteiro"

# An image: the same pixels.
python3 "$here/png_pixels.py" make "$logs/a.png" 64 48
want=$(python3 "$here/png_pixels.py" pixels "$logs/a.png")
copy h1 image/png "$logs/a.png"
same_pixels() { cat >"$logs/b.png" && [ "$(python3 "$here/png_pixels.py" pixels "$logs/b.png" 2>/dev/null)" = "$want" ]; }
wait_paste h2 image/png same_pixels || fail "a imagem não colou em Cozinha com os mesmos pixels"

# Two files: pasted on Cozinha as a list of received copies, kept in its private folder.
mkdir -p "$TOVRA_HOSTS/h1/copiar"
head -c 200000 /dev/urandom >"$TOVRA_HOSTS/h1/copiar/um.bin"
printf 'segundo' >"$TOVRA_HOSTS/h1/copiar/dois com espaço.txt"
printf 'file://%s\r\nfile://%s\r\n' "$TOVRA_HOSTS/h1/copiar/um.bin" \
  "$TOVRA_HOSTS/h1/copiar/dois%20com%20espa%C3%A7o.txt" >"$logs/uris"
copy h1 text/uri-list "$logs/uris"
two_received() {
  local uris
  uris=$(tr -d '\r')
  [ "$(grep -c '^file:///' <<<"$uris")" = 2 ] || return 1
  grep -q "/um.bin$" <<<"$uris" && grep -q "/dois%20com%20espa%C3%A7o.txt$" <<<"$uris"
}
wait_paste h2 text/uri-list two_received || fail "os arquivos não colaram em Cozinha"
first=$(tr -d '\r' <"$logs/pasted" | sed -n 's|^file://||p' | grep 'um.bin$')
case "$first" in
  "$TOVRA_HOSTS/h2/xdg/runtime/tovra/clipboard/"*) ;;
  *) fail "os arquivos recebidos não estão na pasta privada: $first" ;;
esac
cmp -s "$first" "$TOVRA_HOSTS/h1/copiar/um.bin" || fail "um.bin chegou diferente"
[ "$(stat -c %a "$TOVRA_HOSTS/h2/xdg/runtime/tovra/clipboard")" = 700 ] || fail "pasta não privada"

# A file sent from Sala lands in Cozinha's received-files folder.
port=$(sed -n 's/^tovra rodando como "Cozinha" na porta \([0-9]*\)$/\1/p' "$logs/h2")
head -c 3000000 /dev/urandom >"$TOVRA_HOSTS/h1/enviar.bin"
out=$(TOVRA_NAME=Sala "$harness" run h1 "$client" send "$("$harness" addr h2):$port" \
  "$TOVRA_HOSTS/h1/enviar.bin") || fail "o envio falhou: $out"
[ "$(tail -n 1 <<<"$out")" = entregue ] || fail "o envio falhou: $out"
[ "$(sha256sum <"$received/enviar.bin" | cut -d' ' -f1)" = \
  "$(sha256sum <"$TOVRA_HOSTS/h1/enviar.bin" | cut -d' ' -f1)" ] || fail "SHA-256 diferente"

echo "segundos até colar do outro lado:" $(cat "$logs/times")
echo "envio: $(grep -o '→ entregue em .*' <<<"$out")"
stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Cozinha
pids=()
echo ok
