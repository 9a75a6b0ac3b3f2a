#!/usr/bin/env bash
# The demo: installs the packages, builds what it runs (the plug-in, db2vtool and the test
# appliance; scripts/build.sh builds everything) and shows what the system does so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
KESTRAN_TARGETS="KESTRANdb2 db2vtool kestran-appliance" BUILD_DIR="$top/build" "$top/scripts/build.sh"
exec "$top/scripts/demo-run.sh" "$top/build"
