#!/bin/sh
# Relay figures on a release build: throughput beside socat, concurrent pairs,
# frame age at a slow viewer. Usage: bench/relay_bench.sh [build folder]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build/svc-rel"}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" --target norvanta-service relay_bench -j2
command -v socat >/dev/null || { echo "relay_bench.sh: socat is needed" >&2; exit 1; }
echo "== $(nproc) cores, $(uname -r)"
"$build/relay_bench" --service "$build/norvanta-service" --mode throughput
"$build/relay_bench" --service "$build/norvanta-service" --mode slow
"$build/relay_bench" --service "$build/norvanta-service" --mode pairs --threads 1
