#!/usr/bin/env bash
# Configures and generates the parent project of this directory, which takes
# the repository in with add_subdirectory: once with default options, once
# with every part built.
#
#   run_test.sh SOURCE_DIR WORK_DIR [cmake configure args...]
set -euo pipefail
source=$1 work=$2
shift 2
rm -rf "$work"
cmake -S "$source/tests/subproject" -B "$work/defaults" -DVP_SOURCE_DIR="$source" "$@"
cmake -S "$source/tests/subproject" -B "$work/everything" -DVP_SOURCE_DIR="$source" -DVP_BUILD_TESTS=ON \
  -DVP_BUILD_EXAMPLES=ON -DVP_BUILD_EMULATOR=ON -DVP_BUILD_BENCH=ON "$@"
