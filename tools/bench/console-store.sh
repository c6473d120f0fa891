#!/bin/sh
# Builds console-store.cpp against a build folder of the project (an optimised one: the ci preset's) and
# runs the store against the plain loop, one whole process per run.
#   tools/bench/console-store.sh BUILD_DIR [LINES]
# prints the command pair to time side by side (each run prints its own lines per second too), e.g. with
# /usr/bin/time -v, or any tool that runs two commands in turn.
set -eu
build=$(cd "$1" && pwd)
lines=${2:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$(dirname "$here")")/src
tests=$(dirname "$(dirname "$here")")/tests
exe="$build/tools-bench-console-store"
c++ -std=c++23 -O2 -g1 -DNDEBUG -DFMT_SHARED -I"$src" -I"$tests" -o "$exe" "$here/console-store.cpp" \
  "$build/src/libquilm_db.a" "$build/tests/libquilm_test_support.a" "$build/src/libquilm_core.a" \
  "$build/tools/seams/libquilm_seams.a" "$build/src/libquilm_base.a" \
  -lsqlite3 -lfmt -lcurl -lssl -lcrypto -lsodium -largon2 -llzma -larchive -licui18n -licuuc -licudata -lidn2 \
  -lcpp-httplib -lpthread
echo "$exe store $lines"
echo "$exe plain $lines"
