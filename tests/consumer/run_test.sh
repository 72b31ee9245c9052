#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, builds this consumer project
# against it with find_package, and runs what it built: the package check, and
# the README's host sample against the installed emulator, which must receive
# the sample's answer; the host must then stop on SIGTERM.
#
#   run_test.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION [cmake configure args...]
set -euo pipefail
build=$1 source=$2 work=$3 version=$4
shift 4

rm -rf "$work"
mkdir -p "$work"
emulator_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null || true
  [ -n "$emulator_pid" ] && kill -KILL "$emulator_pid" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "consumer test: $*" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log"; cat "$log"; } >&2; done
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"
for f in lib/cmake/vandelor_protocol/vandelor_protocolConfig.cmake \
         lib/cmake/vandelor_protocol/vandelor_protocolConfigVersion.cmake \
         include/vandelor_protocol/version.h include/vandelor/api/service.grpc.pb.h \
         include/vandelor/client/base.h include/vandelor_protocol/base/generator.h bin/vandelor-emulator; do
  [ -e "$prefix/$f" ] || fail "the install lacks $f"
done

cmake -S "$source/tests/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVP_README="$source/README.md" -DVP_EXPECTED_VERSION="$version" "$@" >"$work/configure.log" 2>&1 ||
  fail "configuring the consumer failed"
cmake --build "$work/build" >"$work/build.log" 2>&1 || fail "building the consumer failed"

"$work/build/package_check" >"$work/package_check.log" 2>&1 || fail "package_check failed"
grep -q "^vandelor_protocol $version " "$work/package_check.log" || fail "package_check printed no version"

# The emulator stays up until the host has stopped: a host whose API has gone
# away spends its stop waiting on reconnection attempts.
"$prefix/bin/vandelor-emulator" --port 0 --port-file "$work/port" --item 'unary:readme-1:hello' \
  >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 1 300); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the emulator did not start"
port=$(cat "$work/port")

VANDELOR_PAT=consumer-test-pat "$work/build/readme_host" "http://127.0.0.1:$port" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 1200); do grep -q 'item readme-1 finished' "$work/emulator.log" && break; sleep 0.1; done
grep -q 'output for readme-1: SUCCESS' "$work/emulator.log" || fail "the emulator got no answer from the host"

kill -TERM "$host_pid"
for _ in $(seq 1 600); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "the README host did not stop within 60 s of SIGTERM"
status=0
wait "$host_pid" || status=$?
host_pid=""
[ "$status" -eq 0 ] || fail "the README host ended with status $status after SIGTERM"

kill -TERM "$emulator_pid"
status=0
wait "$emulator_pid" || status=$?
emulator_pid=""
[ "$status" -eq 0 ] || fail "the emulator ended with status $status after SIGTERM"
echo "consumer test: passed"
