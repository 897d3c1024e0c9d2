#!/usr/bin/env bash
# The program started in a folder where an install left its journal, as a person finds it after a
# start: the program an install put in place, which reports another version than the release's,
# ends that install (its backups and journal go, the log says which version runs); so does the
# program after an install of a release that left it as it was (a text file alone), and the next
# release then installs, while each start counts such a release as failed; a journal of another user, or one or a backup that is a second name of a
# file elsewhere, is never obeyed, and in a folder other users can write nothing is acted on. The
# program file is whole in every case.
#   update_leftovers.sh HOSTS_SH VANTIRO INSTALL_PROBE
set -euo pipefail
harness=$1
vantiro=$2
probe=$3

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 1 "$0" "$harness" "$vantiro" "$probe" --inside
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

# A release of a text file alone, installed as the program installs one; its files are all in
# place, and the program, started again from its folder, reports the version it always did.
stage_text_release() {
  mkdir -p "$1"
  printf '%s' "$2" >"$1/leia.txt"
  printf 'leia.txt' >"$1/arquivos.txt"
}
text_only=$logs/so-texto
mkdir -p "$text_only"
cp "$vantiro" "$text_only/vantiro"
echo "leia-me de antes" >"$text_only/leia.txt"
chmod 0755 "$text_only"
stage_text_release "$logs/lancamento-1" "leia-me novo"
"$probe" install "$text_only" "$logs/lancamento-1" "$logs/marcador" nunca >/dev/null ||
  { echo "FALHOU: a instalação do texto não foi feita" >&2; exit 1; }
[ -f "$text_only/.vantiro-atualizacao" ] || { echo "FALHOU: a instalação não deixou diário" >&2; exit 1; }
start_until "$text_only" "atualização 0.5.0 no lugar; a versão que roda é a 0.4.1"
expect_program_whole "$text_only"
for left in .vantiro-atualizacao leia.txt.antigo; do
  [ ! -e "$text_only/$left" ] || { echo "FALHOU: $left ficou" >&2; exit 1; }
done
# The next release is not held up by the one before.
stage_text_release "$logs/lancamento-2" "leia-me mais novo"
"$probe" install "$text_only" "$logs/lancamento-2" "$logs/marcador" nunca >/dev/null 2>"$logs/segunda" ||
  { echo "FALHOU: a instalação seguinte foi recusada: $(cat "$logs/segunda")" >&2; exit 1; }
[ "$(cat "$text_only/leia.txt")" = "leia-me mais novo" ] ||
  { echo "FALHOU: a instalação seguinte não pôs o texto novo" >&2; exit 1; }
# Such a release does not take (the program still reports 0.4.1): each start after its install
# counts a failure of it, kept across starts in the configuration folder, so that the third leaves
# it to the user instead of installing it, and restarting the program, again and again.
tovra_home=$("$harness" run h1 sh -c 'printf %s "$TOVRA_HOME"')
start_until "$text_only" "atualização 0.5.0 no lugar; a versão que roda é a 0.4.1"
for start in 1 2 3; do
  stage_text_release "$logs/lancamento-f$start" "leia-me $start"
  "$probe" install "$text_only" "$logs/lancamento-f$start" "$tovra_home/atualizacao-instalada" \
    nunca >/dev/null || { echo "FALHOU: a instalação $start do texto não foi feita" >&2; exit 1; }
  start_until "$text_only" "a atualização para 0.5.0 não ficou: abriu a 0.4.1"
  [ "$(cat "$tovra_home/atualizacao-falhas")" = "$(printf '0.5.0\n%d' "$start")" ] || {
    echo "FALHOU: depois do início $start: $(cat "$tovra_home/atualizacao-falhas" 2>&1)" >&2
    exit 1
  }
done

# A journal that is a second name of a file elsewhere (a hard link made while the folder was open
# to others), in the user's own folder: whatever it says, it goes unobeyed.
linked=$(program_folder diario-ligado 0755 "${head}fase desfazendo\narquivo 0 vantiro\n" 0)
mv "$linked/.vantiro-atualizacao" "$logs/diario-plantado"
ln "$logs/diario-plantado" "$linked/.vantiro-atualizacao"
start_until "$linked" "diário da atualização ignorado: o arquivo tem outro nome além deste"
expect_program_whole "$linked"

# A backup that is a second name of another file, in an install cut short: it never takes the
# program's place.
backup=$(program_folder copia-ligada 0755 "${head}fase trocando\narquivo 1 vantiro\n" 0)
printf '#!/bin/sh\necho plantado\n' >"$logs/plantado"
chmod 0755 "$logs/plantado"
ln "$logs/plantado" "$backup/vantiro.antigo"
touch "$backup/.vantiro-novo-vantiro"
start_until "$backup" "atualização 0.5.0 interrompida: não deu para desfazer: cópia da versão anterior recusada: $backup/vantiro.antigo"
expect_program_whole "$backup"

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
