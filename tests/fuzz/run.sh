#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time:
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Each target first replays its kept regression inputs, then fuzzes a copy of
# its seed corpus (the repository is never written to) for SECONDS. New
# crashing inputs are left in BUILD_DIR/fuzz-work/<target>/. Exits 1 when any
# target crashed, after running all of them.
set -uo pipefail

build_dir=${1:?build dir}
seconds=${2:?seconds per target}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if ((${#targets[@]} == 0)); then
    targets=(archive meta_yaml scenario repo_conf repo_metadata request_body task_log json yaml)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TZ=UTC

failed=()
summary=()
for t in "${targets[@]}"; do
    bin=$build_dir/tests/fuzz/fuzz_$t
    work=$build_dir/fuzz-work/$t
    if [[ ! -x $bin ]]; then
        echo "fuzz: $bin is missing" >&2
        failed+=("$t")
        continue
    fi
    rm -rf "$work"
    mkdir -p "$work/corpus"
    cp -R "$here/corpus/$t/." "$work/corpus/"

    regressions=()
    if [[ -d $here/regressions/$t ]]; then
        mapfile -t regressions < <(find "$here/regressions/$t" -type f | sort)
    fi
    if ((${#regressions[@]} > 0)); then
        echo "== $t: replaying ${#regressions[@]} regression inputs"
        if ! "$bin" -rss_limit_mb=2048 -timeout=30 "${regressions[@]}" >"$work/replay.log" 2>&1; then
            tail -n 40 "$work/replay.log"
            failed+=("$t")
            continue
        fi
    fi

    echo "== $t: fuzzing for ${seconds}s"
    "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus" >"$work/fuzz.log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" | tail -n 1)
    summary+=("$(printf '%-14s %10s runs %8s exec/s' "$t" "${runs:-?}" "${rate:-?}")")
    if ((status != 0)); then
        tail -n 60 "$work/fuzz.log"
        echo "fuzz: $t crashed; the input is in $work/" >&2
        failed+=("$t")
    fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
    echo "fuzz: failed targets: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, no crash"
