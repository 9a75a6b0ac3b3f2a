#!/usr/bin/env bash
# The demo: installs the packages, builds what it runs (the plug-in, db2vtool and the test
# appliance; scripts/build.sh builds everything) and shows what the system does so far.
# The build is the optimised one the tests check (clang, -O2, as scripts/test.sh's plain tree),
# without debug information, and without ccache, whose cache is empty on a fresh machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
KESTRAN_TARGETS="KESTRANdb2 db2vtool kestran-appliance" BUILD_DIR="$top/build" "$top/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DKESTRAN_CCACHE=OFF
exec "$top/scripts/demo-run.sh" "$top/build"
