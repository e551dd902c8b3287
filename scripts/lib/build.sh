# Shared by scripts/test and scripts/demo: how a build folder is configured
# and what the compiler cache did for a build. Sourced, not run.

# saltrune_configure DIR [cmake args...]: Ninja where it is installed, unless
# DIR was configured earlier with another generator (CMake refuses a change).
saltrune_configure() {
  local dir=$1
  shift
  local gen=()
  if [ -f "$dir/CMakeCache.txt" ]; then
    :
  elif command -v ninja >/dev/null 2>&1; then
    gen=(-G Ninja)
  fi
  cmake -S . -B "$dir" ${gen[@]+"${gen[@]}"} "$@"
}

# The compiler cache a configured DIR compiles through (empty without one).
saltrune_ccache_dir() {
  sed -n 's/^SALTRUNE_CCACHE_PATH:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null
}

# saltrune_ccache_counts DIR: "hits misses" of DIR's compiler cache so far.
saltrune_ccache_counts() {
  local cache
  cache=$(saltrune_ccache_dir "$1")
  if [ -z "$cache" ] || ! command -v ccache >/dev/null 2>&1; then
    echo "0 0"
    return
  fi
  CCACHE_DIR=$cache ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { printf "%d %d\n", h, m }'
}

# saltrune_ccache_report DIR "hits misses" (from before the build): one line.
saltrune_ccache_report() {
  local cache
  cache=$(saltrune_ccache_dir "$1")
  [ -n "$cache" ] || return 0
  local before after
  read -r -a before <<<"$2"
  read -r -a after <<<"$(saltrune_ccache_counts "$1")"
  local hits=$((after[0] - before[0])) misses=$((after[1] - before[1]))
  local total=$((hits + misses)) pct=0
  ((total > 0)) && pct=$((100 * hits / total))
  echo "Compiler cache ($cache): $hits hits, $misses misses of $total compiles ($pct%)," \
    "$(CCACHE_DIR=$cache ccache --print-stats 2>/dev/null | awk '$1 == "cache_size_kibibyte" { printf "%.1f GiB held", $2 / 1048576 }')"
}

# saltrune_stage NAME: one line with the seconds since the last stage (or
# since the script started), so a run shows where its time went.
saltrune_stage() {
  local now=$SECONDS
  echo "Stage $1: $((now - ${_saltrune_stage_at:-0})) s"
  _saltrune_stage_at=$now
}
