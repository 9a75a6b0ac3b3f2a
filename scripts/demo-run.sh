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

# The test plug-in's stand-in store client keeps its BLOBs in files here.
export ZEDA_DOUBLE_DIR=$work/store
mkdir -p "$ZEDA_DOUBLE_DIR"

echo
echo "== The shipped plug-in has no store client yet: every session fails to start"
vt "$plugin" query images

# A generated image of two pieces and an archived log.
mkdir -p "$work/local"
head -c $((48 * 1024 * 1024)) /dev/urandom >"$work/local/piece1"
head -c $((16 * 1024 * 1024 + 12345)) /dev/urandom >"$work/local/piece2"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/local/log"
# Runs db2vtool through the test plug-in and prints how long it took and how fast it moved
# the given number of bytes.
timed() {
  local bytes=$1
  shift
  local start end
  start=$(date +%s%N)
  vt "$test_plugin" "$@"
  end=$(date +%s%N)
  awk -v b="$bytes" -v ns="$((end - start))" \
    'BEGIN { printf "     (%.1f MiB in %.2f s: %.1f MiB/s)\n", b / 1048576, ns / 1e9, b / 1048576 / (ns / 1e9) }'
}
image_bytes=$(($(stat -c %s "$work/local/piece1") + $(stat -c %s "$work/local/piece2")))
log_bytes=$(stat -c %s "$work/local/log")

echo
echo "== The test plug-in (the same plug-in with a stand-in store client) backs up, lists,"
echo "   restores and deletes"
timed "$image_bytes" --force backup images 20240101120000 -x "$work/local/piece1" -x "$work/local/piece2"
timed "$log_bytes" backup logs chain=1 sequence=1 -x "$work/local/log"
vt "$test_plugin" query images
vt "$test_plugin" query logs chain=1
echo
echo "== In the appliance's share (each file's BLOB tags and extents are in appliance/files/):"
(cd "$work/appliance/shares/demo" && find . -type f -printf '%p %s bytes\n' | sort | sed 's/^\./     /')
timed "$image_bytes" restore images 20240101120000 -d "$work/restored"
timed "$log_bytes" restore logs chain=1 sequence=1 -d "$work/restored"
echo
echo "== Comparing what came back with what went in"
for pair in "piece1 1" "piece2 2" "log C0000001_S0000001.LOG"; do
  set -- $pair
  if cmp -s "$work/local/$1" "$work/restored/$2"; then
    echo "     $2: identical ($(stat -c %s "$work/restored/$2") bytes)"
  else
    echo "     $2: DIFFERS"
  fi
done
echo
vt "$test_plugin" --force delete images 20240101120000
vt "$test_plugin" --force delete logs chain=1
echo
echo "== Left in the appliance's share:"
(cd "$work/appliance/shares/demo" && find . -type f | sort | sed 's/^\./     /')

echo
echo "== What the plug-in did, from its log ($HOME/.local/share/KESTRAN-db2-backup/logs/Db2.log):"
grep -E 'initialization failed|Deleting (backup|log) |Set extent for BLOB|Connected to ZEDA' \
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
     (newest images first, logs by chain and sequence) and deleted through it;
   - files on the appliance are written and read through the write-behind and read-ahead
     caches and a store connection per file: contents go out as BLOBs of at most 256 MiB,
     whose tags the appliance holds with each file's extents; restores read them back.

== What does not work yet
   - The store client moves whole BLOBs but does not deduplicate yet, and the shipped
     plug-in does not use it: it cannot start a vendor session; the test plug-in keeps
     BLOBs in plain files through a stand-in store client (no deduplication, no
     compression, no network transfer of contents).
TEXT
