#!/usr/bin/env bash
# offcpu_report.sh DATA GIB PID...: where each thread of the given processes spent its time,
# from a recording of every scheduler switch on the machine (perf sched record -a -g -o DATA).
# For each process, its threads grouped by name (how many), in seconds per GiB (GIB: the GiB
# the run moved): the time they ran, the time they were runnable but waited for a processor,
# and the time they slept off the processor, split by what each was doing when it left it
# (its state and the innermost kernel frames: a futex is a lock or condition, a poll a socket,
# and so on). Largest first; the few largest waits of each group are printed.
# A process given as a name (not a number) is every process whose main thread has that name.
set -euo pipefail
data=$1
gib=$2
shift 2
pids=()
for p in "$@"; do
  if [[ $p =~ ^[0-9]+$ ]]; then
    pids+=("$p")
  else
    while read -r found; do pids+=("$found"); done < <(perf script -i "$data" -F comm,pid,tid 2>/dev/null |
      awk -v name="$p" '{ split($2, ids, "/") } ids[1] == ids[2] && $1 == name { print ids[1] }' | sort -u)
  fi
done
for pid in "${pids[@]}"; do
  echo "== process $pid"
  perf sched timehist -i "$data" --state -g -p "$pid" 2> >(grep -v "^ *$" | sed 's/^/  perf: /' >&2) |
    awk -v gib="$gib" '
      NR <= 3 { next }
      {
        # time cpu task wait delay run state chain...
        task = $3; wait = $4; delay = $5; run = $6; state = $7
        tid = task; sub(/^.*\[/, "", tid); sub(/[\/\]].*$/, "", tid)
        name = task; sub(/\[[0-9\/]+\]$/, "", name)
        chain = ""
        for (i = 8; i <= NF && i <= 14; i++) chain = chain " " $i
        # The time off the processor before this run belongs to what the thread did when it
        # last left: sleeping (S, D), or preempted (R: runnable all along).
        if (tid in last) {
          if (last_state[tid] == "R") { waited[name] += wait } else { sleep[name SUBSEP last[tid]] += wait; slept[name] += wait }
        }
        last[tid] = state chain
        last_state[tid] = state
        ran[name] += run; waited[name] += delay
        if (!((name SUBSEP tid) in seen)) { seen[name SUBSEP tid] = 1; threads[name]++ }
      }
      END {
        # Sortable rows: the group total, 0 for its line and 1 for its waits, the wait.
        for (n in ran) {
          total = ran[n] + slept[n]
          printf "%015.3f\t0\t%015.3f\t  %-18s x%-3d ran %7.3f  runnable %7.3f  slept %7.3f  (s a GiB)\n", total, 0, n,
                 threads[n], ran[n] / 1000 / gib, waited[n] / 1000 / gib, slept[n] / 1000 / gib
          for (key in sleep) {
            split(key, two, SUBSEP)
            if (two[1] == n && sleep[key] > 0) {
              printf "%015.3f\t1\t%015.3f\t      slept %7.3f %s\n", total, sleep[key], sleep[key] / 1000 / gib, two[2]
            }
          }
        }
      }' | sort -t $'\t' -k1,1r -k2,2n -k3,3r | awk -F '\t' '$2 == 0 { n = 0; print $4; next } ++n <= 4 { print $4 }'
done
