#!/usr/bin/env bash
# example_test.sh installed BUILD_DIR | subdirectory SOURCE_DIR
# Builds examples/ the way a user would, against the framework installed from BUILD_DIR into a
# temporary prefix, or with the framework's SOURCE_DIR as a subdirectory; then runs its two nodes
# once and checks what the visitor printed (and, when Node.js and the test client's `ws` package
# are there, one WebSocket message to the hall).
set -euo pipefail
mode=$1
from=$2
src=${EXAMPLE_SOURCE:?}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

case $mode in
  installed)
    cmake --install "$from" --prefix "$work/prefix" >/dev/null
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    ;;
  subdirectory)
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLUSTERNODE_SOURCE_DIR="$from" >/dev/null
    ;;
  *) echo "usage: $0 installed BUILD_DIR | subdirectory SOURCE_DIR" >&2; exit 2 ;;
esac
cmake --build "$work/build" -j 4 --target greeter >/dev/null
bin=$work/build/greeter

# Each node in a directory of its own: both write log.log where they run.
for n in hall visitor; do
  mkdir -p "$work/$n"
  cp -r "$src/config" "$work/$n/"
done
(cd "$work/hall" && exec "$bin" NodeId=1 >out 2>err) &
pids+=($!)
(cd "$work/visitor" && exec "$bin" NodeId=2 >out 2>err) &
pids+=($!)

for _ in $(seq 300); do
  grep -q '^Nobody.RPC_Greet: ' "$work/visitor/out" 2>/dev/null && break
  sleep 0.1
done
expected="Greeter.RPC_Greet: Hello, visitor!
hall.Greeter.RPC_Greet: Hello, visitor!
Greeter.RPC_Greet with no name: greeter: no name given
Greeter.RPC_Missing: rpc: can't find method Greeter.RPC_Missing
Nobody.RPC_Greet: Call: Nobody.RPC_Greet fail."
got=$(grep -v '^<nil>$\|^map\[' "$work/visitor/out" || true)
if [ "$got" != "$expected" ]; then
  echo "the visitor printed:"; cat "$work/visitor/out"; echo "--- its standard error:"; cat "$work/visitor/err"
  echo "--- the hall's standard error:"; cat "$work/hall/err"
  exit 1
fi

client_dir=$(dirname "$0")/../ws-client
if command -v node >/dev/null 2>&1 && [ -d "$client_dir/node_modules/ws" ]; then
  answer=$(NODE_PATH="$client_dir/node_modules" node -e '
    const WebSocket = require("ws");
    const ws = new WebSocket("ws://127.0.0.1:1315/shout");
    ws.on("open", () => ws.send("hello"));
    const timer = setTimeout(() => { console.log("no answer"); process.exit(1); }, 10000);
    ws.on("message", (d) => { console.log(d.toString()); clearTimeout(timer); ws.close(1000); });
    ws.on("error", (e) => { console.log("error " + e.message); process.exit(1); });')
  if [ "$answer" != "HELLO" ]; then
    echo "the WebSocket endpoint answered: $answer"
    exit 1
  fi
fi
echo "example: both nodes and the calls between them work ($mode)"
