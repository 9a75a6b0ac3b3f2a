#!/usr/bin/env bash
# A backup and a restore beside crowds that never authenticate: a kestran-appliance with its pool
# in /dev/shm, and db2vtool through the shipped plug-in backing up a generated image and restoring
# it, five times without a crowd and five times beside each crowd of PEERS peers that connect
# again the moment they are dropped. Each crowd gets an appliance of its own. It prints each time,
# the slowest of five, the load, from the appliance's summary lines how many connections it
# closed a second, and the appliance's processor time a second and its peak memory.
# The crowds (KINDS):
#   "greeting" (the default): each peer from a loopback address of its own, on the store port
#     silent, and answering the greeting (switching to transactions) then stalling; on the
#     management port silent, and completing the transport's negotiation then stalling;
#   "replay": peers that replay a client's opening and stall, never reading an answer: what
#     db2vtool sent on each port before the answer to its first request, recorded through a
#     forwarder first (the store's switch and its "Hello"; the management negotiation and its
#     first request); on the store port, the management port, and both at once (PEERS on each),
#     each from PEERS addresses and from one.
# Usage: crowd_figure.sh [build dir] [peers] [open-file limit, or "default"] [MiB] [KINDS]
# The programs run on the cores of CORES (default 5,6), all of them sharing those. APPLIANCE_BUILD
# names another build directory to take the appliance, db2vtool and the plug-in from (an older
# tree's, for a figure before a change); crowd_peers always comes from the build dir.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
peers=${2:-1500}
limit=${3:-1024}
mib=${4:-64}
kinds=${5:-greeting}
cores=${CORES:-5,6}
served=${APPLIANCE_BUILD:-$build}
app=$served/tools/appliance/kestran-appliance
vtool=$served/app/db2vtool/db2vtool
plugin=$served/lib/db2/libKESTRANdb2.so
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

# The plug-in's configuration for the appliance at $1 (default: the appliance's own address).
write_conf() {
  printf 'REMOTE=%s:db2\nUSERNAME=db2inst1\nPASSWORD=figure password\nSTORE_PASSWORD_SHA_AES=figure01\nSTORE_PASSWORD_SHA256_AES256=00112233445566778899AABBCCDDEEFF\nTCP_NODELAY=1\nDEBUG_LEVEL=ERROR\n' \
    "${1:-$address}" > "$work/plugin.conf"
}

# Five backups of the image and their restores; "backup restore" seconds a line, into $1.
five_rounds() {
  local conf=$work/plugin.conf home=$work/home
  mkdir -p "$home"
  write_conf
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

# The appliance's processor time (user and system, in clock ticks) so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Processor time a second over the rounds and peak memory of the appliance $1, from $2 ticks at $3.
usage_line() {
  local ticks end
  ticks=$(cpu_ticks "$1")
  end=$(now)
  awk -v t="$((ticks - $2))" -v hz="$(getconf CLK_TCK)" -v s="$(echo "$end - $3" | bc)" \
    -v peak="$(awk '/VmHWM/ { print $2 }' "/proc/$1/status")" \
    'BEGIN { printf "appliance CPU %.0f%% of a core, peak memory %.0f MiB", 100 * t / hz / s, peak / 1024 }'
}

# A crowd on the appliance: crowd_peers with the arguments after $1, its output in $work/$1.crowd;
# crowd_pids and feeds grow by its process and standard input.
crowd_pids=()
feeds=()
start_crowd() {
  local name=$1 feed
  shift
  exec {feed}> >(taskset -c "$cores" "$crowd" "$address" "$@" > "$work/$name.crowd" 2>&1)
  crowd_pids+=($!)
  feeds+=("$feed")
}
stop_crowds() {
  local feed
  for feed in "${feeds[@]}"; do exec {feed}>&-; done
  for p in "${crowd_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  crowd_pids=()
  feeds=()
}
# Until the crowd in $work/$1.crowd has opened twice its number of connections: every peer
# connected once, and then as many again, keeping the appliance as full as it can.
crowd_filled() {
  for _ in $(seq 600); do
    opened=$(tail -1 "$work/$1.crowd" 2>/dev/null | sed -n 's/^opened \([0-9]*\).*/\1/p')
    [ -n "$opened" ] && [ "$opened" -ge $((2 * peers)) ] && return
    sleep 0.1
  done
}

# One crowd beside five rounds: $1 the name, $2 the ports ("store", "management" or "both": a
# crowd of PEERS on each), then the crowd's kind (@PORT@ in it stands for each port's name) and,
# optionally, how many addresses its peers share.
run_crowd() {
  local name=$1 ports=$2 kind=$3 shared=${4:-$peers} port net=210 start ticks
  start_appliance "$name"
  for port in store management; do
    [ "$ports" = both ] || [ "$ports" = "$port" ] || continue
    start_crowd "$name-$port" "$port" "${kind//@PORT@/$port}" "$peers" "$net" "$shared"
    net=$((net + 1))
  done
  for port in store management; do
    [ -f "$work/$name-$port.crowd" ] && crowd_filled "$name-$port"
  done
  start=$(now)
  ticks=$(cpu_ticks "$app_pid")
  five_rounds "$work/$name.times"
  report "beside $peers $ports peers, $name, from $shared addresses, limit $limit" "$work/$name.times"
  echo "  $(usage_line "$app_pid" "$ticks" "$start")"
  stop_crowds
  kill "$app_pid"
  wait "$app_pid" || true
  for port in store management; do
    [ -f "$work/$name-$port.crowd" ] || continue
    if [ "$port" = store ]; then log=$work/$name/store.log; else log=$work/$name/appliance.log; fi
    echo "  $port: $(closed_a_second "$log"); the crowd opened $(tail -1 "$work/$name-$port.crowd" | cut -d' ' -f2) connections"
  done
}

start_appliance quiet
start=$(now)
ticks=$(cpu_ticks "$app_pid")
five_rounds "$work/quiet.times"
report "$peers peers' limit $limit, without a crowd" "$work/quiet.times"
echo "  $(usage_line "$app_pid" "$ticks" "$start")"
if [ "$kinds" = replay ]; then
  # A client's opening on each port, recorded through a forwarder while it backs up.
  exec {recorder}> >(taskset -c "$cores" "$crowd" record "$address" "$work" > "$work/recorder.out" 2>&1)
  for _ in $(seq 600); do
    grep -qs forwarding "$work/recorder.out" && break
    sleep 0.1
  done
  write_conf "$(sed -n 's/^forwarding //p' "$work/recorder.out")"
  HOME=$work/home taskset -c "$cores" "$vtool" -l "$plugin" -c "$work/plugin.conf" -s dbhost -i db2inst1 -a SAMPLE \
    backup images 20240229000000 -x "$work/image" > "$work/vtool.out" 2>&1 || failed "the recorded backup"
  exec {recorder}>&-
  grep -qs recorded "$work/recorder.out" || { echo "no client opening recorded" >&2; exit 1; }
fi
kill "$app_pid"
wait "$app_pid" || true

if [ "$kinds" = replay ]; then
  for ports in store management both; do
    for shared in "$peers" 1; do
      run_crowd "replay-$ports-from-$shared" "$ports" "replay:$work/@PORT@.opening" "$shared"
    done
  done
else
  for crowd_kind in "store silent" "store opening" "management silent" "management opening"; do
    set -- $crowd_kind
    run_crowd "$1-$2" "$1" "$2"
  done
fi
