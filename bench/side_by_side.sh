#!/usr/bin/env bash
# side_by_side.sh [MiB]: this system and three open backup programs, one stream each, over the
# same two generations of a Db2-like image (plugin_dedup_bench's: generation 1 of MiB, default
# 512, and generation 2 with about 3 % of its pages rewritten and some runs shifted), all
# pinned to the same cores. Each backs up generation 1, then generation 2, then restores
# both generations, each compared byte for byte with its source.
#
#   this system  db2vtool -> the shipped plug-in -> the test appliance on its real pool over
#                loopback, as plugin_dedup_bench --timed-only runs it (one round)
#   restic       a repository of format 2 (its default compression, "auto"); restic always
#                encrypts, so the password is a throwaway file in the run directory
#   borg         an unencrypted repository (-e none), --compression lz4
#   casync       a blob index and a chunk store, --compression=zstd
#
# The backups read the image as one stream (restic and borg from standard input, casync the
# file, db2vtool the file); restores write one file. Each program's caches and state live in
# the run directory, which is removed at the end.
#
# Prints, for each: MB/s (1 MB = 10^6 bytes) of each backup and of the slower of its two
# restores, each beside the CPU seconds (user + system) its command took (for this system
# db2vtool's + the appliance's, as plugin_dedup_bench reads them from both processes), the
# disk space its store takes after both generations (allocated blocks: the whole repository,
# or for this system all the pool's files, the empty pool's included), and the load average
# before it ran; then this system's ratio to the best of the others in each MB/s column and
# to the least CPU in each CPU column (also for db2vtool's CPU alone), and where this system's
# pool's bytes go, by kind of file.
#
# Environment:
#   CORES  the cores every program is pinned to (taskset -c), default 0-3
#   BUILD  the build tree holding bench/lib/plugin_dedup_bench, default build
#   WORK   where the run directory goes, default /dev/shm (needs about 5 x MiB free)
#   POOL_SETTINGS  settings this system's pool is created with, NAME=VALUE separated by
#          spaces (plugin_dedup_bench --pool-setting), e.g. "CompressionFunction=4"; default none
#   LINK_COMPRESSION  the link compression this system's store server offers
#          (plugin_dedup_bench --link-compression), e.g. None; default * (the client takes LZJB)
# Run by hand; never part of CTest.
set -euo pipefail

mib=${1:-512}
cores=${CORES:-0-3}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
work=${WORK:-/dev/shm}
bench=$build/bench/lib/plugin_dedup_bench

for program in "$bench" restic borg casync taskset cmp; do
  if ! command -v "$program" >/dev/null; then
    echo "side_by_side.sh: $program not found" >&2
    exit 2
  fi
done

run=$(mktemp -d "$work/side_by_side.XXXXXX")
# Kept, with each program's log, when a step fails.
trap 'if [ $? -eq 0 ]; then rm -rf "$run"; else echo "side_by_side.sh: run directory kept: $run" >&2; fi' EXIT
bytes=$((mib * 1048576))
"$bench" --write-images="$run" "$mib"
gen1=$run/generation1
gen2=$run/generation2
out=$run/restored

pin() { taskset -c "$cores" "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# "SECONDS CPU": the seconds the command takes and the CPU seconds (user + system) it and its
# children used; its output to the system's log.
timed() {
  local times=$run/times TIMEFORMAT='%R %U %S'
  if ! { time "$@" >>"$log" 2>&1; } 2>"$times"; then
    echo "side_by_side.sh: failed: $* (log: $log)" >&2
    return 1
  fi
  awk '{ printf "%.3f %.2f", $1, $2 + $3 }' "$times"
}
# The MB/s of a timed run ("SECONDS CPU"), and its CPU seconds.
rate() { awk -v n="$bytes" -v s="${1%% *}" 'BEGIN { printf "%.1f", n / 1e6 / s }'; }
cpu() { echo "${1##* }"; }
allocated() { du -s -B1 "$@" | awk '{ t += $1 } END { printf "%.1f", t / 1e6 }'; }
# check FILE PROGRAM [SOURCE]: the restored file must equal its source (generation 2 unless named).
check() {
  if ! cmp -s "${3:-$gen2}" "$1"; then
    echo "side_by_side.sh: $2 restored bytes that differ from ${3:-$gen2} (log: $log)" >&2
    exit 1
  fi
  rm -rf "$out"
}
slower() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 < b + 0) ? a : b }'; }
# The restore shown: "MB/s CPU" of the slower of two timed restores.
slower_restore() {
  local a b
  a="$(rate "$1") $(cpu "$1")"
  b="$(rate "$2") $(cpu "$2")"
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] + 0 < y[1] + 0) ? a : b }'
}

rows=()
# NAME GEN1_MBS GEN1_CPU GEN2_MBS GEN2_CPU RESTORE_MBS RESTORE_CPU STORED LOAD
add_row() { rows+=("$(printf '%-12s %9s %9s %9s %9s %9s %11s %10s   %s' "$@")"); }

# This system.
log=$run/this.log
loaded=$(load)
mkdir "$run/this"
pool_settings=()
for setting in ${POOL_SETTINGS:-}; do pool_settings+=("--pool-setting=$setting"); done
if [ -n "${LINK_COMPRESSION:-}" ]; then pool_settings+=("--link-compression=$LINK_COMPRESSION"); fi
if ! pin "$bench" --timed-only "${pool_settings[@]}" "$mib" "$run/this" 1 >"$log" 2>&1; then
  echo "side_by_side.sh: plugin_dedup_bench failed (log: $log)" >&2
  exit 1
fi
best() { awk -v what="$1" 'index($0, what) { print $5; exit }' "$log"; }
# "DB2VTOOL+APPLIANCE" CPU seconds of a phase ("backup 1" ... "restore 2"), from the line after
# "CPU seconds (median)".
this_cpu() {
  awk -v what="$1" '/CPU seconds \(median\)/ { getline; n = split($0, parts, ","); for (i = 1; i <= n; i++)
    if (index(parts[i], what)) { split(parts[i], f, " "); print f[3] "+" f[5]; exit } }' "$log"
}
kept=$(sed -n "s/.*the pool's files take \\([0-9.]*\\) MB in all.*/\\1/p" "$log")
r1=$(best 'restore, generation 1')
r2=$(best 'restore, generation 2')
if awk -v a="$r1" -v b="$r2" 'BEGIN { exit !(a + 0 < b + 0) }'; then restored="$r1 $(this_cpu 'restore 1')"; else
  restored="$r2 $(this_cpu 'restore 2')"; fi
add_row "this system" "$(best 'backup, generation 1')" "$(this_cpu 'backup 1')" "$(best 'backup, generation 2')" \
  "$(this_cpu 'backup 2')" $restored "$kept" "$loaded"

# restic.
log=$run/restic.log
loaded=$(load)
export RESTIC_PASSWORD_FILE=$run/restic.password RESTIC_CACHE_DIR=$run/restic.cache
echo "throwaway" >"$RESTIC_PASSWORD_FILE"
repo=$run/restic
pin restic -q -r "$repo" init --repository-version 2 >>"$log" 2>&1
t1=$(timed pin restic -q -r "$repo" backup --tag generation1 --stdin --stdin-filename image <"$gen1")
t2=$(timed pin restic -q -r "$repo" backup --tag generation2 --stdin --stdin-filename image <"$gen2")
tr1=$(timed pin restic -q -r "$repo" restore latest --tag generation1 --target "$out")
check "$out/image" restic "$gen1"
tr=$(timed pin restic -q -r "$repo" restore latest --tag generation2 --target "$out")
check "$out/image" restic
add_row restic "$(rate "$t1")" "$(cpu "$t1")" "$(rate "$t2")" "$(cpu "$t2")" $(slower_restore "$tr1" "$tr") \
  "$(allocated "$repo")" "$loaded"

# borg.
log=$run/borg.log
loaded=$(load)
export BORG_BASE_DIR=$run/borg.base BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
repo=$run/borg
pin borg init -e none "$repo" >>"$log" 2>&1
t1=$(timed pin borg create --compression lz4 --stdin-name image "$repo::generation1" - <"$gen1")
t2=$(timed pin borg create --compression lz4 --stdin-name image "$repo::generation2" - <"$gen2")
mkdir "$out"
tr1=$(cd "$out" && timed pin borg extract "$repo::generation1")
check "$out/image" borg "$gen1"
mkdir "$out"
tr=$(cd "$out" && timed pin borg extract "$repo::generation2")
check "$out/image" borg
add_row borg "$(rate "$t1")" "$(cpu "$t1")" "$(rate "$t2")" "$(cpu "$t2")" $(slower_restore "$tr1" "$tr") \
  "$(allocated "$repo")" "$loaded"

# casync.
log=$run/casync.log
loaded=$(load)
store=$run/casync.castr
t1=$(timed pin casync make --compression=zstd --store="$store" "$run/generation1.caibx" "$gen1")
t2=$(timed pin casync make --compression=zstd --store="$store" "$run/generation2.caibx" "$gen2")
mkdir "$out"
tr1=$(timed pin casync extract --store="$store" "$run/generation1.caibx" "$out/image")
check "$out/image" casync "$gen1"
mkdir "$out"
tr=$(timed pin casync extract --store="$store" "$run/generation2.caibx" "$out/image")
check "$out/image" casync
add_row casync "$(rate "$t1")" "$(cpu "$t1")" "$(rate "$t2")" "$(cpu "$t2")" $(slower_restore "$tr1" "$tr") \
  "$(allocated "$store" "$run/generation1.caibx" "$run/generation2.caibx")" "$loaded"

echo "side_by_side.sh: $mib MiB a generation, one stream each, pinned to cores $cores; in $work; load after $(load)"
[ -z "${POOL_SETTINGS:-}" ] || echo "this system's pool created with: $POOL_SETTINGS"
printf '%-12s %9s %9s %9s %9s %9s %11s %10s   %s\n' "" "gen1 MB/s" "CPU-s" "gen2 MB/s" "CPU-s" "rest. MB/s" "CPU-s" \
  "stored MB" "load before"
echo "(restore: the slower of the two generations' restores; this system's CPU: db2vtool + the appliance)"
for row in "${rows[@]}"; do echo "$row"; done
# This system against the fastest of the others, the least CPU of the others, and the least
# they store.
printf '%s\n' "${rows[@]}" | awk '
  function total(c,   p, n, t, i) { n = split(c, p, "+"); t = 0; for (i = 1; i <= n; i++) t += p[i]; return t }
  function first(c,   p) { split(c, p, "+"); return p[1] }
  NR == 1 { g1 = $3; c1 = total($4); g2 = $5; c2 = total($6); r = $7; cr = total($8); s = $9;
            d1 = first($4); d2 = first($6); dr = first($8); next }
  { if ($2 > b1) b1 = $2; if ($4 > b2) b2 = $4; if ($6 > br) br = $6;
    if (l1 == "" || $3 < l1) l1 = $3; if (l2 == "" || $5 < l2) l2 = $5; if (lr == "" || $7 < lr) lr = $7;
    if (bs == "" || $8 < bs) bs = $8 }
  END { printf "%-12s %8.2fx %8.2fx %8.2fx %8.2fx %8.2fx %10.2fx %9.2fx   (MB/s: this / best; CPU: this / least; stored: this / least)\n",
          "ratio", g1 / b1, c1 / l1, g2 / b2, c2 / l2, r / br, cr / lr, s / bs
        printf "%-12s %9s %8.2fx %9s %8.2fx %9s %10.2fx   (db2vtool'"'"'s CPU alone / the least of the others)\n",
          "db2vtool", "", d1 / l1, "", d2 / l2, "", dr / lr }'
# Where this system's bytes go (plugin_dedup_bench's breakdown of the pool's files).
sed -n "/where the pool's bytes go/,/compressed elements by algorithm/p" "$run/this.log"
