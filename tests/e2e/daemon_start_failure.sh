#!/usr/bin/env bash
# A configuration folder that cannot be written (its parent is a plain file) keeps the daemon from
# starting: the first log line is out, the failure line goes to standard error, exit code 1.
#   daemon_start_failure.sh HOSTS_SH VANTIRO
set -euo pipefail
harness=$1
vantiro=$2

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 1 "$0" "$harness" "$vantiro" --inside
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
touch "$out/arquivo"

status=0
"$harness" run h1 env TOVRA_HOME="$out/arquivo/tovra" "$vantiro" >"$out/stdout" 2>"$out/stderr" ||
  status=$?
[ "$status" -eq 1 ] || { echo "FALHOU: código $status" >&2; cat "$out/stderr" >&2; exit 1; }
grep -qxF "Vantiro 0.4.1 iniciando (linux)" "$out/stdout" ||
  { echo "FALHOU: sem a primeira linha" >&2; cat "$out/stdout" >&2; exit 1; }
grep -q '^o Vantiro não conseguiu iniciar: .' "$out/stderr" ||
  { echo "FALHOU: sem a linha de falha" >&2; cat "$out/stderr" >&2; exit 1; }
if grep -q 'rodando' "$out/stdout"; then
  echo "FALHOU: o daemon disse que estava rodando" >&2
  exit 1
fi
cat "$out/stderr"
echo ok
