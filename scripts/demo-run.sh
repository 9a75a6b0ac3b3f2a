#!/usr/bin/env bash
# Runs the demo against an existing build directory (scripts/demo.sh builds it first).
# It starts a test appliance on a free loopback address, shows what the system does so far
# and says plainly what it does not do yet.
set -euo pipefail
build=$(cd "${1:?usage: demo-run.sh BUILD_DIR}" && pwd)
plugin=$build/lib/db2/libKESTRANdb2.so
test_plugin=$build/lib/db2/libKESTRANdb2_zdouble.so
vtool=$build/app/db2vtool/db2vtool
appliance_program=$build/tools/appliance/kestran-appliance
work=$(mktemp -d)
appliance_pid=
cleanup() {
  if [[ -n $appliance_pid ]]; then kill "$appliance_pid" 2>/dev/null || true; wait "$appliance_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work   # the plug-in keeps its log under the home directory

echo "== The plug-in: $plugin"
echo "   Its exported symbols (exactly the seven vendor functions):"
nm -D --defined-only "$plugin" | sed 's/^/     /'

# The test appliance, on a loopback address of its own (port 10002 there must be free).
start_appliance() {
  local attempt address
  for attempt in 1 2 3 4 5 6 7 8; do
    address=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))
    rm -f "$work/appliance.out"
    "$appliance_program" --address "$address" --dir "$work/appliance" \
      --set share=demo --set user=demo --set password=demo-password >"$work/appliance.out" 2>&1 &
    appliance_pid=$!
    for _ in $(seq 100); do
      if grep -q '^kestran-appliance ready' "$work/appliance.out" 2>/dev/null; then
        appliance_address=$address
        return 0
      fi
      kill -0 "$appliance_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$appliance_pid" 2>/dev/null || true
    wait "$appliance_pid" 2>/dev/null || true
    appliance_pid=
  done
  echo "the test appliance did not start:" >&2
  cat "$work/appliance.out" >&2
  return 1
}
appliance_address=
start_appliance
address=$appliance_address
echo
echo "== A test appliance serves the management interface on $address:10002"

cat >"$work/demo.conf" <<CONF
REMOTE=$address:demo
USERNAME=demo
PASSWORD=demo-password
TCP_NODELAY=1
DEBUG_LEVEL=DEBUG
CONF
vt() {
  local library=$1
  shift
  echo "   \$ db2vtool $*"
  "$vtool" --library "$library" --config "$work/demo.conf" \
    --db2instance db2inst1 --dbname SAMPLE --dbalias SAMPLE --server demohost "$@" 2>&1 |
    grep -v '^$' | sed 's/^/     /' || true
}

# Backups cannot be written through the plug-in yet (no store client): these stand for
# two images and three logs a Db2 backup and log archiving would have left on the appliance.
node=$work/appliance/shares/demo/db2-0-0-3/demohost/db2inst1/SAMPLE/SAMPLE/NODE0000
mkdir -p "$node/FULL_BACKUP/20240101120000" "$node/DB_INCR_BACKUP/20240102030405" "$node/LOG"
for piece in 001 002 003; do head -c 65536 /dev/urandom >"$node/FULL_BACKUP/20240101120000/$piece"; done
head -c 65536 /dev/urandom >"$node/DB_INCR_BACKUP/20240102030405/001"
for s in 1 2 3; do head -c 4096 /dev/urandom >"$node/LOG/C0000001_S000000$s.LOG"; done
echo
echo "== In the appliance's share (placed there for the demo):"
(cd "$work/appliance/shares/demo" && find . -type f | sort | sed 's/^\./     /')

echo
echo "== The shipped plug-in has no store client yet: every session fails to start"
vt "$plugin" query images

echo
echo "== The test plug-in (the same plug-in with a stand-in store client) lists and deletes"
vt "$test_plugin" query images
vt "$test_plugin" query logs chain=1
echo "   (answering 'yes' to the first prompt and 'no' to the others)"
printf 'yes\nno\nno\n' | vt "$test_plugin" delete logs chain=1
vt "$test_plugin" --force delete images 20240101120000
echo
echo "== Left in the appliance's share:"
(cd "$work/appliance/shares/demo" && find . -type f | sort | sed 's/^\./     /')

echo
echo "== What the plug-in did, from its log ($HOME/.local/share/KESTRAN-db2-backup/logs/Db2.log):"
grep -E 'initialization failed|Deleting (backup|log) ' \
  "$work/.local/share/KESTRAN-db2-backup/logs/Db2.log" | cut -f2 | cut -c3- | sed 's/^/     /' || true
echo
echo "== The appliance answered $(wc -l <"$work/appliance/requests.log") management requests"

cat <<'TEXT'

== What works now
   - libKESTRANdb2.so loads, exports the seven vendor functions with C linkage and
     answers every call with the vendor API result and the plug-in's reason code;
   - vendor options and the configuration file are read (README: Configuration), the
     rotating per-user log is written (passwords masked), objects are named on the
     appliance (images by type, timestamp and piece; logs under LOG/);
   - the management session reaches the appliance; images and logs are found, listed
     (newest images first, logs by chain and sequence) and deleted through it.

== What does not work yet
   - There is no store client: the shipped plug-in cannot start a vendor session, and no
     plug-in can back up or restore file contents yet.
TEXT
