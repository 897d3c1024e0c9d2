#!/usr/bin/env bash
# The program started in a folder where an install left its journal, as a person finds it after a
# start: the program an install put in place, which reports another version than the release's,
# ends that install (its backups and journal go, the log says which version runs); a journal of
# another user is never obeyed, and in a folder other users can write nothing is acted on. The
# program file is whole in every case.
#   update_leftovers.sh HOSTS_SH VANTIRO
set -euo pipefail
harness=$1
vantiro=$2

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 1 "$0" "$harness" "$vantiro" --inside
fi
source "$(dirname "$0")/lib.sh"
start_logs

# A program folder of mode $2 at $logs/$1 holding a copy of the program, the journal $3 (owned by
# the user $4), and a backup of the program when $5 is "antigo"; prints the folder.
program_folder() {
  local folder=$logs/$1
  mkdir -p "$folder"
  cp "$vantiro" "$folder/vantiro"
  printf '%b' "$3" >"$folder/.vantiro-atualizacao"
  chown "$4:$4" "$folder/.vantiro-atualizacao"
  [ "${5:-}" != antigo ] || echo "programa anterior" >"$folder/vantiro.antigo"
  chmod "$2" "$folder"
  echo "$folder"
}

# Starts the program of folder $1, waits until it has logged line $2, and stops it.
start_until() {
  local folder=$1 line=$2
  "$harness" run h1 "$folder/vantiro" >"$folder.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_for_line "$folder.log" "$line" 60
  stop_cleanly "$pid" "o Vantiro de $folder"
}

# The program file is still the one copied there, and runs.
expect_program_whole() {
  cmp -s "$vantiro" "$1/vantiro" || { echo "FALHOU: $1/vantiro mudou" >&2; exit 1; }
}

head='vantiro-atualizacao 1\nversao 0.5.0\n'

# Every file of the install in place, the program reporting 0.4.1: the install is over.
done_folder=$(program_folder instalada 0755 "${head}fase trocando\narquivo 1 vantiro\n" 0 antigo)
start_until "$done_folder" "atualização 0.5.0 no lugar; a versão que roda é a 0.4.1"
expect_program_whole "$done_folder"
for left in .vantiro-atualizacao vantiro.antigo; do
  [ ! -e "$done_folder/$left" ] || { echo "FALHOU: $left ficou" >&2; exit 1; }
done

# Another user's journal that would delete the program, in the user's own folder: it goes unobeyed.
foreign=$(program_folder de-outro 0755 "${head}fase desfazendo\narquivo 0 vantiro\n" 4242)
start_until "$foreign" "diário da atualização ignorado: não é um arquivo comum do usuário"
expect_program_whole "$foreign"

# A shared folder (sticky, writable by all): a journal that would swap the program for a planted
# link, and one that would delete it, are left alone with the link.
shared=$(program_folder compartilhada 01777 "${head}fase desfazendo\narquivo 0 vantiro\n" 4242)
start_until "$shared" \
  "diário da atualização ignorado: a pasta $shared pode ser alterada por outros usuários"
expect_program_whole "$shared"
printf '%b' "${head}fase trocando\narquivo 1 vantiro\n" >"$shared/.vantiro-atualizacao"
ln -s "$logs/instalada/vantiro" "$shared/vantiro.antigo"
touch "$shared/.vantiro-novo-vantiro"
start_until "$shared" \
  "diário da atualização ignorado: a pasta $shared pode ser alterada por outros usuários"
expect_program_whole "$shared"
[ -L "$shared/vantiro.antigo" ] || { echo "FALHOU: o link plantado sumiu" >&2; exit 1; }
echo ok
