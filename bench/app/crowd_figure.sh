#!/usr/bin/env bash
# A backup and a restore beside crowds that never authenticate: a kestran-appliance with its pool
# in /dev/shm, and db2vtool through the shipped plug-in backing up a generated image and restoring
# it, five times without a crowd and five times beside each of four crowds of PEERS peers, each
# from a loopback address of its own, that connect again the moment they are dropped: on the
# store port silent, and answering the greeting (switching to transactions) then stalling; on the
# management port silent, and completing the transport's negotiation then stalling. Each crowd
# gets an appliance of its own. It prints each time, the slowest of five, the load, and from the
# appliance's summary lines how many connections it closed a second.
# Usage: crowd_figure.sh [build dir] [peers] [open-file limit, or "default"] [MiB]
# The programs run on the cores of CORES (default 5,6), all of them sharing those.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
peers=${2:-1500}
limit=${3:-1024}
mib=${4:-64}
cores=${CORES:-5,6}
app=$build/tools/appliance/kestran-appliance
vtool=$build/app/db2vtool/db2vtool
plugin=$build/lib/db2/libKESTRANdb2.so
crowd=$build/bench/app/crowd_peers
work=$(mktemp -d /dev/shm/crowd-figure.XXXXXX)
address=127.0.172.1
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((mib << 20)) /dev/urandom > "$work/image"
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Starts an appliance in "$work/$1" under the open-file limit; its process id in app_pid.
start_appliance() {
  mkdir -p "$work/$1"
  (
    if [ "$limit" != default ]; then ulimit -n "$limit"; fi
    exec taskset -c "$cores" "$app" --address "$address" --dir "$work/$1" --set share=db2 --set user=db2inst1 \
      --set "password=figure password" --set store=1 --set store_password_sha_aes=figure01 \
      --set store_password_sha256_aes256=00112233445566778899AABBCCDDEEFF --set mi_protocol=8
  ) > "$work/$1.out" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 600); do
    grep -qs ready "$work/$1.out" && return
    sleep 0.1
  done
  echo "the appliance did not start:" >&2
  cat "$work/$1.out" >&2
  exit 1
}

# A failed db2vtool: the plug-in's first and last error lines it quoted.
failed() {
  echo "  $1 failed: $(grep -A1 -E 'first says:|log .* says:' "$work/vtool.out" | tail -1 | cut -c1-240)"
  local last
  last=$(grep -A1 '^and last:' "$work/vtool.out" | tail -1 | cut -c1-240)
  [ -z "$last" ] || echo "    and last: $last"
}

# Five backups of the image and their restores; "backup restore" seconds a line, into $1.
five_rounds() {
  local conf=$work/plugin.conf home=$work/home
  mkdir -p "$home"
  printf 'REMOTE=%s:db2\nUSERNAME=db2inst1\nPASSWORD=figure password\nSTORE_PASSWORD_SHA_AES=figure01\nSTORE_PASSWORD_SHA256_AES256=00112233445566778899AABBCCDDEEFF\nTCP_NODELAY=1\nDEBUG_LEVEL=ERROR\n' \
    "$address" > "$conf"
  : > "$1"
  for round in 1 2 3 4 5; do
    local ts=2024030100000$round out=$work/restored-$round
    local s m e
    s=$(now)
    HOME=$home taskset -c "$cores" "$vtool" -l "$plugin" -c "$conf" -s dbhost -i db2inst1 -a SAMPLE backup images \
      "$ts" -x "$work/image" > "$work/vtool.out" 2>&1 || failed "backup $round"
    m=$(now)
    HOME=$home taskset -c "$cores" "$vtool" -l "$plugin" -c "$conf" -s dbhost -i db2inst1 -a SAMPLE restore images \
      "$ts" -d "$out" > "$work/vtool.out" 2>&1 || failed "restore $round"
    e=$(now)
    [ -f "$out/1" ] && ! cmp -s "$work/image" "$out/1" && echo "  restore $round: the bytes differ"
    rm -rf "$out"
    echo "$(echo "$m - $s" | bc) $(echo "$e - $m" | bc)" >> "$1"
  done
}

report() {
  local name=$1 times=$2
  printf '%s: backups %s s, restores %s s; slowest %s / %s s (load %s)\n' "$name" \
    "$(cut -d' ' -f1 "$times" | xargs printf '%.2f ')" "$(cut -d' ' -f2 "$times" | xargs printf '%.2f ')" \
    "$(sort -n -k1 "$times" | tail -1 | cut -d' ' -f1 | xargs printf '%.2f')" \
    "$(sort -n -k2 "$times" | tail -1 | cut -d' ' -f2 | xargs printf '%.2f')" "$(load)"
}

# What an appliance's summary lines in $1 (store.log or appliance.log) say the service closed,
# summed over every line: seconds, connections ended before authenticating, and of them closed
# to make room.
closed_a_second() {
  grep -h "that did not authenticate, in the last" "$1" | sed -n \
    's/.*in the last \([0-9]*\) s: \([0-9]*\) ended before authenticating (\([0-9]*\) of them.*/\1 \2 \3/p' |
    awk '{ s += $1; e += $2; c += $3 } END { if (s > 0) printf "%d ended, %d of them closed to make room, in %d s: %.0f closed a second\n", e, c, s, c / s; else print "no summary line" }'
}

start_appliance quiet
five_rounds "$work/quiet.times"
report "$peers peers' limit $limit, without a crowd" "$work/quiet.times"
kill "$app_pid"
wait "$app_pid" || true

for crowd_kind in "store silent" "store opening" "management silent" "management opening"; do
  set -- $crowd_kind
  name="$1-$2"
  start_appliance "$name"
  exec {feed}> >(taskset -c "$cores" "$crowd" "$address" "$1" "$2" "$peers" > "$work/$name.crowd" 2>&1)
  crowd_pid=$!
  # Every peer connected once, and then as many again: the crowd keeps the appliance as full as it can.
  for _ in $(seq 600); do
    opened=$(tail -1 "$work/$name.crowd" 2>/dev/null | sed -n 's/^opened \([0-9]*\).*/\1/p')
    [ -n "$opened" ] && [ "$opened" -ge $((2 * peers)) ] && break
    sleep 0.1
  done
  five_rounds "$work/$name.times"
  report "beside $peers $1 peers, $2, limit $limit" "$work/$name.times"
  exec {feed}>&-
  wait "$crowd_pid" 2>/dev/null || true
  kill "$app_pid"
  wait "$app_pid" || true
  if [ "$1" = store ]; then log=$work/$name/store.log; else log=$work/$name/appliance.log; fi
  echo "  $(closed_a_second "$log"); the crowd opened $(tail -1 "$work/$name.crowd" | cut -d' ' -f2) connections"
done
