#!/usr/bin/env bash
# The e-mail a page keeps in its web storage is there at the next start: a page of the program's
# scheme in the program's web context stores it, the process ends the way the program ends (a few
# seconds after the write, and right after it), and a new process's page reads it back. What the
# pages keep, the configuration folder and the log are then the user's alone.
#   page_storage_restart.sh HOSTS_SH PAGE_STORAGE_PROBE
set -euo pipefail
harness=$1
probe=$2

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null ||
    { echo "skip: Xvfb ou dbus-daemon indisponível" >&2; exit 77; }
  exec "$harness" with 1 --x "$0" "$harness" "$probe" --inside
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$harness" run h1 dbus-daemon --session --nofork --address="unix:path=$work/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
tries=100
while [ ! -S "$work/bus" ] && ((tries-- > 0)); do sleep 0.05; done

# Runs the probe in h1 with the configuration folder $1.
probe_run() {
  local home=$1
  shift
  "$harness" run h1 env DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" NO_AT_BRIDGE=1 \
    TOVRA_HOME="$home" WEBKIT_DISABLE_COMPOSITING_MODE=1 timeout 60 "$probe" "$@"
}

# delay in milliseconds between the write and the end | the e-mail. Ended at once, the write was
# lost about once in thirty: that end is tried more often.
cases=(
  "3000|ana.souza@exemplo.com.br"
  "50|maria@exemplo.org"
  "0|joao+suporte@exemplo.com"
  "0|joão.müller@exemplo.com.br"
  "0|x@y.io"
)
n=0
for c in "${cases[@]}"; do
  delay=${c%%|*}
  email=${c#*|}
  home="$work/config-$((n++))"
  # A configuration folder others may read, as one made by hand or by an earlier version.
  mkdir -p "$home"
  chmod 755 "$home"
  # Standard output carries the status lines too; the probe's answer is a line of its own.
  closed="a pasta de configuração $home podia ser lida por outros usuários"
  out=$(probe_run "$home" write "$email" "$delay") ||
    { echo "FALHOU: a escrita ($delay ms) terminou com erro" >&2; exit 1; }
  grep -qx escrito <<<"$out" || { echo "FALHOU: a escrita ($delay ms) disse: $out" >&2; exit 1; }
  [[ $out == *"$closed"* ]] || { echo "FALHOU: a pasta fechada não foi dita: $out" >&2; exit 1; }
  out=$(probe_run "$home" read) || { echo "FALHOU: a leitura terminou com erro" >&2; exit 1; }
  [[ $out != *"$closed"* ]] || { echo "FALHOU: a pasta fechada foi dita de novo" >&2; exit 1; }
  out=$(grep '^lido: ' <<<"$out" || true)
  if [ "$out" != "lido: $email" ]; then
    echo "FALHOU: depois de terminar $delay ms após a escrita, a página leu '$out', não '$email'" >&2
    exit 1
  fi
  # The storage lives in the configuration folder.
  [ -d "$home/paginas" ] || { echo "FALHOU: nada guardado em $home/paginas" >&2; exit 1; }
  # ... and is the user's alone, as are the folder and the log; the closing of the folder was said
  # once, by the first run.
  for want in "700 $home" "700 $home/paginas" "700 $home/paginas/localstorage" \
    "600 $home/vantiro.log"; do
    got=$(stat -c %a "${want#* }")
    [ "$got" = "${want%% *}" ] ||
      { echo "FALHOU: ${want#* } tem modo $got, não ${want%% *}" >&2; exit 1; }
  done
  open=$(find "$home/paginas/localstorage" -type f -perm /077)
  [ -z "$open" ] || { echo "FALHOU: outros podem ler o que a página guardou: $open" >&2; exit 1; }
  said=$(grep -c "$closed" "$home/vantiro.log" || true)
  [ "$said" = 1 ] || { echo "FALHOU: a pasta fechada foi dita $said vez(es) no log" >&2; exit 1; }
done
echo "ok"
