#!/usr/bin/env bash
# A log that an earlier version left readable by others, opened by a reader before the program
# starts: the program writes none of its lines there. That log is kept as vantiro.log.1 and the
# one before it as vantiro.log.2, both the user's alone, and the lines go to a new vantiro.log of
# the user's alone.
#   log_reader_before_start.sh HOSTS_SH VANTIRO
set -euo pipefail
harness=$1
vantiro=$2

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 1 "$0" "$harness" "$vantiro" --inside
fi
source "$(dirname "$0")/lib.sh"
start_logs
fail() { echo "FALHOU: $*" >&2; exit 1; }

home=$TOVRA_HOSTS/h1/tovra
mkdir -p "$home"
printf '1700000000 linha de antes\n' >"$home/vantiro.log"
printf '1600000000 linha mais antiga\n' >"$home/vantiro.log.1"
chmod 0644 "$home/vantiro.log" "$home/vantiro.log.1"
# The reader opens the log and reads what it holds, then waits for more.
exec 3<"$home/vantiro.log"
cat <&3 >/dev/null

"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid=$!
pids+=("$pid")
wait_for_match "$logs/h1" '^tovra rodando como ' 60 || fail "o programa não subiu: $(cat "$logs/h1")"
stop_cleanly "$pid" "o Vantiro" || exit 1
pids=()

read_after=$(cat <&3)
exec 3<&-
[ -z "$read_after" ] || fail "o leitor de antes leu as linhas novas: $read_after"
grep -q ' Vantiro 0.4.1 iniciando (linux)$' "$home/vantiro.log" ||
  fail "as linhas não foram para o log novo: $(cat "$home/vantiro.log")"
[ "$(cat "$home/vantiro.log.1")" = "1700000000 linha de antes" ] || fail "o log de antes não ficou em vantiro.log.1"
[ "$(cat "$home/vantiro.log.2")" = "1600000000 linha mais antiga" ] || fail "o log mais antigo não ficou em vantiro.log.2"
for name in vantiro.log vantiro.log.1 vantiro.log.2; do
  [ "$(stat -c %a "$home/$name")" = 600 ] || fail "$name tem modo $(stat -c %a "$home/$name")"
done
echo ok
