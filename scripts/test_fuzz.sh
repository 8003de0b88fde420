#!/usr/bin/env bash
# Builds the fuzz targets with clang and libc++ (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer), replays each seed corpus, then fuzzes each target for a short bounded time.
# A crash fails the stage; its input is kept in build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${LOAM_FUZZ_SECONDS:-10}
jobs=$(nproc)
dir=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DLOAM_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')

# One target: replay its seeds, then fuzz from them in a scratch corpus (the seeds stay as they are).
run_one() {
  local name=$1 dir=$2 seconds=$3
  local seeds=fuzz/corpus/$name work=$dir/corpus/$name crashes=$dir/crashes/$name
  local dict=() log=$dir/logs/$name.log
  rm -rf "$work" "$crashes" && mkdir -p "$work" "$crashes" "$dir/logs"
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  export TMPDIR=$(mktemp -d)
  if ! "$dir/fuzz/${name}_fuzz" -runs=0 "${dict[@]}" "$seeds" >"$log" 2>&1 ||
     ! "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
         -artifact_prefix="$crashes/" "${dict[@]}" "$work" "$seeds" >>"$log" 2>&1; then
    echo "FAIL $name (see $log; inputs in $crashes)"
    tail -n 40 "$log"
    rm -rf "$TMPDIR"
    return 1
  fi
  rm -rf "$TMPDIR"
  echo "ok   $name: $(grep -Eo '#[0-9]+' "$log" | tail -n 1 | tr -d '#') runs"
}
export -f run_one

echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$seconds"
