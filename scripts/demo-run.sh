#!/usr/bin/env bash
# Runs the demo against an existing build directory (scripts/demo.sh builds it first).
# It starts a test appliance (management interface and store) on a free loopback address,
# backs up, restores and deletes through the shipped plug-in, and says plainly what the
# system does not do yet.
set -euo pipefail
build=$(cd "${1:?usage: demo-run.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
plugin=$build/lib/db2/libKESTRANdb2.so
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

# The store passwords the appliance's store server and the plug-in share, made up for this run
# (8 characters for SHA-AES, 32 hexadecimal digits for SHA256-AES256).
store_password=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
store_password_256=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# The test appliance, on a loopback address of its own (ports 10002 and 1062 there must be
# free), serving the management interface and the deduplicating store, whose pool it keeps
# in appliance/pool/ (made at its first start). $1, when given, is the address to try first.
start_appliance() {
  local attempt address
  for attempt in 1 2 3 4 5 6 7 8; do
    if [[ $attempt == 1 && -n ${1:-} ]]; then
      address=$1
    else
      address=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))
    fi
    rm -f "$work/appliance.out"
    "$appliance_program" --address "$address" --dir "$work/appliance" \
      --set share=demo --set user=demo --set password=demo-password --set store=1 \
      --set "store_password_sha_aes=$store_password" \
      --set "store_password_sha256_aes256=$store_password_256" >"$work/appliance.out" 2>&1 &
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
echo "== A test appliance serves the management interface on $address:10002 and its store"
echo "   on $address:1062"

write_config() {
  umask 077   # the configuration holds the passwords
  cat >"$work/demo.conf" <<CONF
REMOTE=$address:demo
USERNAME=demo
PASSWORD=demo-password
STORE_PASSWORD_SHA_AES=$store_password
STORE_PASSWORD_SHA256_AES256=$store_password_256
TCP_NODELAY=1
DEBUG_LEVEL=DEBUG
CONF
  umask 022
}
write_config
vt() {
  echo "   \$ db2vtool $*"
  "$vtool" --library "$plugin" --config "$work/demo.conf" \
    --db2instance db2inst1 --dbname SAMPLE --dbalias SAMPLE --server demohost "$@" 2>&1 |
    grep -v '^$' | sed 's/^/     /' || true
}
log_file=$work/.local/share/KESTRAN-db2-backup/logs/Db20.log
# Bytes the plug-in's store streams sent since the log had $1 bytes (their "actual_tx").
sent_since() {
  tail -c +$(($1 + 1)) "$log_file" 2>/dev/null | grep -o 'Bytes actual_tx=[0-9]*' | cut -d= -f2 |
    awk '{ s += $1 } END { print s + 0 }'
}
log_size() { stat -c %s "$log_file" 2>/dev/null || echo 0; }

# A generated image of two pieces, its next generation, and an archived log. The second
# generation is the first with one 4 KiB page in a hundred rewritten and 1234 bytes inserted
# in the middle of the first piece, which moves everything after them.
mkdir -p "$work/local"
head -c $((48 * 1024 * 1024)) /dev/urandom >"$work/local/piece1"
head -c $((16 * 1024 * 1024 + 12345)) /dev/urandom >"$work/local/piece2"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/local/log"
cp "$work/local/piece1" "$work/local/next1"
for page in $(seq 50 100 12288); do
  head -c 4096 /dev/urandom | dd of="$work/local/next1" bs=4096 seek="$page" conv=notrunc status=none
done
{ head -c $((24 * 1024 * 1024)) "$work/local/next1"; head -c 1234 /dev/urandom
  tail -c +$((24 * 1024 * 1024 + 1)) "$work/local/next1"; } >"$work/local/next1.tmp"
mv "$work/local/next1.tmp" "$work/local/next1"
cp "$work/local/piece2" "$work/local/next2"

# Runs db2vtool and prints how long it took, how fast it moved the given number of bytes, and
# how many bytes its store streams sent.
timed() {
  local bytes=$1
  shift
  local start end before
  before=$(log_size)
  start=$(date +%s%N)
  vt "$@"
  end=$(date +%s%N)
  awk -v b="$bytes" -v ns="$((end - start))" -v sent="$(sent_since "$before")" \
    'BEGIN { printf "     (%.1f MiB in %.2f s: %.1f MiB/s", b / 1048576, ns / 1e9, b / 1048576 / (ns / 1e9)
             if (sent > 0) printf "; %.1f MiB sent to the store", sent / 1048576
             printf ")\n" }'
}
size_of() { stat -c %s "$@" | awk '{ s += $1 } END { print s }'; }
image_bytes=$(size_of "$work/local/piece1" "$work/local/piece2")
next_bytes=$(size_of "$work/local/next1" "$work/local/next2")
log_bytes=$(size_of "$work/local/log")

echo
echo "== The plug-in backs up two generations of an image and a log, lists, restores and"
echo "   deletes them; the second generation sends only what changed"
timed "$image_bytes" --force backup images 20240101120000 -x "$work/local/piece1" -x "$work/local/piece2"
timed "$next_bytes" --force backup images 20240102120000 -x "$work/local/next1" -x "$work/local/next2"
timed "$log_bytes" backup logs chain=1 sequence=1 -x "$work/local/log"
vt query images
vt query logs chain=1
echo
echo "== In the appliance's share (each file's BLOB tags and extents are in appliance/files/):"
(cd "$work/appliance/shares/demo" && find . -type f -printf '%p %s bytes\n' | sort | sed 's/^\./     /')
echo
echo "== The store's pool in appliance/pool/ takes $(du -sk "$work/appliance/pool" | cut -f1) KiB on disk for"
echo "   $(((image_bytes + next_bytes + log_bytes) / 1024)) KiB backed up. The appliance stops and starts again; the restores"
echo "   read what the pool kept."
kill "$appliance_pid"
wait "$appliance_pid" 2>/dev/null || true
appliance_pid=
start_appliance "$address"
if [[ $appliance_address != "$address" ]]; then
  address=$appliance_address
  write_config
fi
echo "   (serving again on $address)"
timed "$image_bytes" restore images 20240101120000 -d "$work/restored1"
timed "$next_bytes" restore images 20240102120000 -d "$work/restored2"
timed "$log_bytes" restore logs chain=1 sequence=1 -d "$work/restored1"
echo
echo "== Comparing what came back with what went in"
for pair in "piece1 restored1/1" "piece2 restored1/2" "next1 restored2/1" "next2 restored2/2" \
  "log restored1/C0000001_S0000001.LOG"; do
  set -- $pair
  if cmp -s "$work/local/$1" "$work/$2"; then
    echo "     $2: identical ($(stat -c %s "$work/$2") bytes)"
  else
    echo "     $2: DIFFERS"
  fi
done
echo
echo "== The store's pool takes $(du -sk "$work/appliance/pool" | cut -f1) KiB on disk before the deletes"
vt --force delete images 20240101120000
vt --force delete images 20240102120000
vt --force delete logs chain=1
echo "== and $(du -sk "$work/appliance/pool" | cut -f1) KiB after them (the appliance gave back its files' references)"
echo
echo "== Left in the appliance's share:"
(cd "$work/appliance/shares/demo" && find . -type f | sort | sed 's/^\./     /')

echo
echo "== What the plug-in did, from its log ($log_file):"
grep -E 'initialization failed|Deleting (backup|log) |Set extent for BLOB|Connected to ZEDA' \
  "$log_file" | cut -f2 | cut -c3- | sed 's/^/     /' || true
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
     caches and a store connection per file: contents go out as deduplicated BLOBs of at
     most 256 MiB - cut into blocklets, offered by their hashes, and only the blocklets the
     store lacks sent, compressed when that is smaller - whose tags the appliance holds
     with each file's extents; restores read them back. The test appliance's store keeps
     them in a pool on disk that outlives the appliance's stop and start.

TEXT
# The README's own section, as it stands, so that the two never differ.
echo "== What it does not do (README: What the system does not do)"
awk '/^## What the system does not do$/ { on = 1; next } on && /^## / { exit } on' "$top/README.md" |
  sed '/^This section lists/d; /./,$!d' | sed 's/^/   /'
