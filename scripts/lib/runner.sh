# Shared by scripts/demo and scripts/unit: builds the unit's programs
# (unless --no-build) and runs demo/run_demo.py. Sourced, not run.

# saltrune_build_programs BUILD TARGET...: configures BUILD once and builds
# the targets, showing CMake's progress lines and, when it fails, the end
# of its output (all of it is kept in BUILD/demo-build.log).
saltrune_build_programs() {
  local build=$1
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "Configuring the build in $build/ (CMake, once)"
    . scripts/lib/build.sh
    saltrune_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo | sed 's/^/  /'
  fi
  # A configured tree is not configured again: the build step reruns CMake
  # itself when a CMakeLists.txt changed, and an up-to-date tree is checked
  # in seconds.
  echo "Building the unit's programs in $build/ (a first build takes some minutes; CMake shows its progress)"
  local blog="$build/demo-build.log" rc
  set +e
  cmake --build "$build" -j"$(nproc)" --target "$@" </dev/null 2>&1 | tee "$blog" |
    grep --line-buffered -E '^\[ *[0-9]+(%|/[0-9]+)\] (Building|Linking)|error|warning' | sed -u 's/^/  /'
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" != 0 ]; then
    echo "The build failed; its output is in $blog, the end of it:"
    tail -n 40 "$blog" | sed 's/^/  /'
    exit 1
  fi
  echo "Built."
}

# saltrune_runner_env: the tools the runner needs, and its Python path.
saltrune_runner_env() {
  local tool
  for tool in mbpoll socat "$saltrune_py"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing; scripts/test installs what the unit needs"; exit 1; }
  done
  python_ok=$("$saltrune_py" -c 'import jsonschema, sysv_ipc, pymodbus' 2>&1) ||
    { echo "A Python package is missing ($python_ok); scripts/test installs what the unit needs"; exit 1; }
  # The runner, its devices and its unit come from the test-support package.
  export PYTHONPATH="$PWD/testsupport${PYTHONPATH:+:$PYTHONPATH}"
}

# Debian's python3-pymodbus and python3-sysv-ipc import only here.
saltrune_py=/usr/bin/python3

# The programs a unit may run, from the runner's list (each target is named
# as its program).
saltrune_unit_targets() {
  PYTHONPATH="$PWD/testsupport" "$saltrune_py" -c 'from saltrune_test.unit import targets; print(" ".join(targets()))'
}
