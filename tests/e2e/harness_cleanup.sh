#!/usr/bin/env bash
# The simulated computers leave nothing behind: after a run whose command fails, and after a run
# stopped by SIGTERM, no namespace of the run, no interface of the machine's own namespace, no
# process started in a host and no folder of the run remains; a run whose set-up fails half-way
# removes what it made. Also checks that a host's only way
# out is its veth: multicast goes over eth0 and there is no default route.
#   harness_cleanup.sh HOSTS_SH
set -euo pipefail
harness=$1

case "${2:-}" in
  --inside-fail | --inside-hang)
    # $3: a file outside the run where the run tells the test what to look for afterwards.
    facts=$3
    "$harness" run h1 sleep 1000 &
    "$harness" run h2 sh -c 'sleep 1000 & exec sleep 1001' &
    # Wait until the sleepers run in their hosts, then note them.
    id=$(cat "$TOVRA_HOSTS/id")
    for _ in $(seq 100); do
      [ "$(ip netns pids "$id-h1" | wc -l)" -ge 1 ] && [ "$(ip netns pids "$id-h2" | wc -l)" -ge 2 ] && break
      sleep 0.1
    done
    {
      echo "id=$id"
      echo "dir=$TOVRA_HOSTS"
      echo "pids=$(ip netns pids "$id-h1" | tr '\n' ' ')$(ip netns pids "$id-h2" | tr '\n' ' ')"
      echo "route=$("$harness" run h1 ip route get 224.0.0.251 | head -n 1)"
      echo "default=$("$harness" run h1 ip route show default)"
      echo "ready=1"
    } >"$facts.tmp"
    mv "$facts.tmp" "$facts"
    if [ "$2" = --inside-fail ]; then exit 3; fi
    sleep 1000 &
    wait
    exit 0
    ;;
esac

"$harness" available || exit $?

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FALHOU: $*" >&2
  exit 1
}

root_links() { ip -o link show | awk -F': ' '{print $2}' | sort; }
root_links >"$work/links.before"

check_clean() {
  local facts=$1 id dir pids
  id=$(sed -n 's/^id=//p' "$facts")
  dir=$(sed -n 's/^dir=//p' "$facts")
  pids=$(sed -n 's/^pids=//p' "$facts")
  [ -n "$id" ] && [ -n "$pids" ] || fail "a execução não anotou o que criou: $(cat "$facts")"
  if ip netns list | grep -q "^$id-"; then fail "restou um namespace: $(ip netns list | grep "^$id-")"; fi
  [ ! -e "$dir" ] || fail "restou a pasta $dir"
  for pid in $pids; do
    kill -0 "$pid" 2>/dev/null && fail "restou o processo $pid: $(ps -o args= -p "$pid")"
  done
  root_links >"$work/links.after"
  diff -u "$work/links.before" "$work/links.after" >&2 || fail "as interfaces da máquina mudaram"
}

# 1. The command fails: its status comes back and everything is removed.
status=0
"$harness" with 2 "$0" "$harness" --inside-fail "$work/facts1" || status=$?
[ "$status" -eq 3 ] || fail "esperava o estado 3 do comando, veio $status"
grep -q '^route=multicast 224.0.0.251 dev eth0 ' "$work/facts1" ||
  fail "o multicast não sai pela veth: $(grep '^route=' "$work/facts1")"
grep -qx 'default=' "$work/facts1" || fail "a máquina simulada tem uma rota padrão"
check_clean "$work/facts1"

# 2. The run is stopped by SIGTERM while its command and the hosts' processes still run.
"$harness" with 2 "$0" "$harness" --inside-hang "$work/facts2" &
runner=$!
for _ in $(seq 200); do
  [ -f "$work/facts2" ] && break
  sleep 0.1
done
[ -f "$work/facts2" ] || fail "a execução não começou"
kill -TERM "$runner"
status=0
timeout 30 tail --pid="$runner" -f /dev/null || fail "a execução seguia 30 s depois do SIGTERM"
wait "$runner" || status=$?
[ "$status" -eq 143 ] || fail "esperava o estado 143 depois de SIGTERM, veio $status"
check_clean "$work/facts2"

# 3. The set-up fails at the second host: what was made is removed. A stand-in for `ip` notes the
# namespaces made and fails to give h2 its address.
mkdir "$work/shim"
cat >"$work/shim/ip" <<'SHIM'
#!/bin/sh
case "$*" in
  "netns add "*) echo "$3" >>"$SHIM_LOG" ;;
  *"addr add 10.77.0.12/"*) echo "ip: falha simulada" >&2; exit 2 ;;
esac
exec /usr/sbin/ip "$@"
SHIM
chmod +x "$work/shim/ip"
status=0
SHIM_LOG="$work/made" PATH="$work/shim:$PATH" "$harness" up 3 >"$work/up.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "esperava falha da preparação"
grep -q -- '-h2$' "$work/made" || fail "a preparação não chegou à segunda máquina: $(cat "$work/up.out")"
while read -r ns; do
  if ip netns list | grep -q "^$ns\b"; then fail "restou o namespace $ns"; fi
done <"$work/made"
run_dir="/tmp/tovra-hosts.$(grep -- '-br$' "$work/made" | sed 's/^tv//; s/-br$//')"
[ ! -e "$run_dir" ] || fail "restou a pasta $run_dir"
echo "ok"
