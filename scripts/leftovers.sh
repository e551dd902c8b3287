#!/usr/bin/env bash
# Processes a test run left running: every live process whose environment
# holds SALTRUNE_TEST_RUN=<mark> (the mark given as $1, else taken from the
# environment), the caller and its ancestors excepted. Each is named (pid and
# command line) and ended: SIGTERM, then SIGKILL for what is still alive after
# a short wait. Exits 1 when any was found, 0 when none.
#
# Processes of other PID namespaces (tests run under unshare) are listed in
# this namespace's /proc under their pids here, so they are found and ended
# by those; the init of such a namespace takes only SIGKILL from outside.
set -u

mark=${1:-${SALTRUNE_TEST_RUN:-}}
if [ -z "$mark" ]; then
  echo "usage: $0 MARK (or SALTRUNE_TEST_RUN in the environment)" >&2
  exit 2
fi
# What this script starts must not carry the mark itself.
unset SALTRUNE_TEST_RUN
want="SALTRUNE_TEST_RUN=$mark"
grace=${LEFTOVERS_GRACE:-3}

# This script and its ancestors.
declare -A skip=()
pid=$$
while [ -n "$pid" ] && [ "$pid" -gt 1 ] && [ -z "${skip[$pid]:-}" ]; do
  skip[$pid]=1
  pid=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
done

# State letter of a process, empty when it is gone.
state() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  s=${s##*) }
  printf '%s' "${s%% *}"
}

live() {
  local s
  s=$(state "$1")
  [ -n "$s" ] && [ "$s" != Z ] && [ "$s" != X ]
}

found=()
for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}
  [ -n "${skip[$pid]:-}" ] && continue
  hit=0
  while IFS= read -r -d '' entry; do
    if [ "$entry" = "$want" ]; then
      hit=1
      break
    fi
  done 2>/dev/null < "$dir/environ"
  [ "$hit" = 1 ] && live "$pid" && found+=("$pid")
done

if ((${#found[@]} == 0)); then
  exit 0
fi

echo "Processes left running by the tests (SALTRUNE_TEST_RUN=$mark):"
for pid in "${found[@]}"; do
  cmd=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)
  echo "  $pid ${cmd% }"
done

kill -TERM "${found[@]}" 2>/dev/null
for ((i = 0; i < grace * 10; i++)); do
  left=()
  for pid in "${found[@]}"; do
    live "$pid" && left+=("$pid")
  done
  ((${#left[@]} == 0)) && break
  sleep 0.1
done
left=()
for pid in "${found[@]}"; do
  live "$pid" && left+=("$pid")
done
if ((${#left[@]})); then
  echo "Killing what did not end on SIGTERM: ${left[*]}"
  kill -KILL "${left[@]}" 2>/dev/null
fi
exit 1
