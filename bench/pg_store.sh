#!/usr/bin/env bash
# The store's pool (10,000 provider upserts and 40 whole-list reads from 8 threads, N=4)
# against the same statements through psql in one session, on a throw-away PostgreSQL 15
# cluster on a loopback port. Run as root. Usage: bench/pg_store.sh [release build folder]
# With SYNC=off the cluster commits without waiting for the disk (the statements' own cost).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
bench=$build/bench/pg_store_bench
[[ -x $bench ]] || { echo "build $bench first (-DVELMORA_BENCH=ON)" >&2; exit 1; }
bin=/usr/lib/postgresql/15/bin
base=$(mktemp -d /tmp/velmora-pgbench-XXXXXX)
chown postgres: "$base"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
stop() {
  runuser -u postgres -- "$bin/pg_ctl" -D "$base/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$base"
}
trap stop EXIT
echo "$password" > "$base/pwfile"; chown postgres: "$base/pwfile"
mkdir "$base/sock"; chown postgres: "$base/sock"
runuser -u postgres -- "$bin/initdb" -D "$base/data" -U postgres --auth=scram-sha-256 \
  --pwfile="$base/pwfile" -E UTF8 --locale=C -N >/dev/null
cat > "$base/data/postgresql.auto.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$base/sock'
max_connections = 50
synchronous_commit = ${SYNC:-on}
CONF
runuser -u postgres -- "$bin/pg_ctl" -D "$base/data" -l "$base/log" -w start >/dev/null

conn="host=127.0.0.1 port=$port user=postgres password=$password dbname=postgres"
echo "== store pool (8 threads, N=4)"
"$bench" "$conn" 4

echo "== psql, one session, same statements"
export PGPASSWORD=$password
psql=(psql -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1)
"${psql[@]}" -c "CREATE TABLE floor_providers (id text PRIMARY KEY, doc jsonb NOT NULL)"
/usr/bin/python3 - "$base/upserts.sql" "$base/lists.sql" <<'PY'
import json, sys
with open(sys.argv[1], "w") as out:
    for i in range(10000):
        doc = {"base_url": "https://llm.example/v%d" % (i % 7), "id": "p%d" % i,
               "kind": "openai" if i % 2 else "anthropic", "model": "model-%d" % (i % 13)}
        out.write("INSERT INTO floor_providers (id, doc) VALUES ('p%d', '%s') ON CONFLICT (id) "
                  "DO UPDATE SET doc = EXCLUDED.doc;\n" % (i, json.dumps(doc, separators=(",", ":"))))
with open(sys.argv[2], "w") as out:
    out.write("SELECT doc FROM floor_providers ORDER BY id;\n" * 40)
PY
start=$(date +%s%N)
"${psql[@]}" -f "$base/upserts.sql"
end=$(date +%s%N)
ms=$(((end - start) / 1000000))
echo "psql upserts: 10000 statements in $ms ms, $((10000 * 1000 / (ms > 0 ? ms : 1))) statements/s"
start=$(date +%s%N)
"${psql[@]}" -A -t -f "$base/lists.sql" >/dev/null
end=$(date +%s%N)
ms=$(((end - start) / 1000000))
awk -v ms="$ms" 'BEGIN { printf "psql lists: 40 lists of 10000 rows in %d ms, %.1f statements/s\n", ms, 40000 / (ms > 0 ? ms : 1) }'
