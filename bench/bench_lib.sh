# Helpers shared by the benchmark scripts that run the program in simulated computers (sourced).

# A benchmark build has no test client: a first short start of the program on host $1, named $2,
# makes its identity; prints its id. $3 is the program.
first_identity() {
  local out pid
  out=$(mktemp)
  TOVRA_NAME=$2 "$harness" run "$1" "$3" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do grep -q "rodando" "$out" && break; sleep 0.1; done
  grep -q "rodando" "$out" || { cat "$out" >&2; exit 1; }
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  sed -n 's/.*"public_key": *"\([0-9a-f]*\)".*/\1/p' "$TOVRA_HOSTS/$1/tovra/identity.json"
}
