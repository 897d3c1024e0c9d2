# Helpers of the pairing e2e scripts (sourced after lib.sh); they expect $harness, $peer and $logs.

# Starts pair_peer on host $1 with the device name $2, its output in $logs/$3; the remaining
# arguments go to pair_peer. The pid is left in $last_pid.
start_pairing() {
  local host=$1 name=$2 out=$3
  shift 3
  TOVRA_NAME=$name "$harness" run "$host" "$peer" "$@" >"$logs/$out" 2>&1 &
  last_pid=$!
}

# Waits for pid $1 (if not yet waited for) and requires its last "result" line in $logs/$2 to be exactly "result $3".
expect_result() {
  local pid=$1 out=$2 want=$3
  wait_bounded "$pid" 60 "pareamento de $out" || true
  local got
  got=$(grep '^result ' "$logs/$out" | tail -n 1)
  if [ "$got" != "result $want" ]; then
    echo "FALHOU: $out terminou com «$got», esperava «result $want»" >&2
    cat "$logs/$out" >&2
    return 1
  fi
}

# The verification code of the found step in $logs/$1.
code_of() { sed -n 's/^step {"step":"found",.*"code":"\([0-9 ]*\)"}$/\1/p' "$logs/$1"; }
# The id line in $logs/$1.
id_of() { sed -n 's/^id //p' "$logs/$1" | head -n 1; }

peers_json() { echo "$TOVRA_HOSTS/$1/tovra/peers.json"; }

# Requires host $1 to have no paired device.
expect_no_peers() {
  local file
  file=$(peers_json "$1")
  if [ -e "$file" ] && [ "$(tr -d ' \n' <"$file")" != "[]" ]; then
    echo "FALHOU: $1 guardou um par:" >&2
    cat "$file" >&2
    return 1
  fi
}

# Requires host $1's peers.json to hold exactly one entry with id $2, named $3, without os.
expect_one_peer() {
  /usr/bin/python3 - "$(peers_json "$1")" "$2" "$3" <<'PY'
import json, sys
path, peer_id, name = sys.argv[1:]
peers = json.load(open(path, encoding="utf-8"))
mine = [p for p in peers if p["id"] == peer_id]
if len(mine) != 1 or mine[0]["name"] != name or "os" in mine[0]:
    sys.exit(f"FALHOU: {path} devia ter uma entrada {peer_id} {name!r}: {peers}")
PY
}
