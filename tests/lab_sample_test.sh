#!/usr/bin/env bash
# The cluster's sampler takes a reading only of a process that sleeps
# through it: one that holds a step's block and sleeps gives step 1 its
# reading, the same process spinning gives none.
# Usage: tests/lab_sample_test.sh LAB_EXPECT BLOCK_HOLDER DATA
set -euo pipefail
lab_expect=$1
block_holder=$2
data=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pod/container"
echo 2000 >"$work/pod/memory.current"
echo 1000 >"$work/pod/container/memory.current"

# Usage: sampled sleep|spin: what the sampler reads of the holder in 3 s,
# once it has filled its block. Under another architecture's emulator
# beside a full load the fill takes many seconds: the wait for it ends only
# a hang, after ten minutes, or a holder that died.
sampled() {
    "$block_holder" "$1" >"$work/holder.out" &
    local holder=$!
    for _ in $(seq 6000); do
        { [ -s "$work/holder.out" ] || ! kill -0 "$holder" 2>/dev/null; } && break
        sleep 0.1
    done
    local filled=false
    if [ -s "$work/holder.out" ]; then
        filled=true
        timeout 3 "$lab_expect" "$data" sample "$holder" 1 "$work/pod/container" || true
    fi
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    "$filled" || { echo "FAILED: block_holder $1 did not fill its block" >&2; exit 1; }
}

failures=0
asleep=$(sampled sleep)
echo "asleep: '$asleep'"
[ "$asleep" = "$(printf '1\t1000\t2000')" ] || { echo "FAILED: the sleeping holder gave no reading of step 1" >&2; failures=1; }
spinning=$(sampled spin)
echo "spinning: '$spinning'"
[ -z "$spinning" ] || { echo "FAILED: the sampler read a process that was running" >&2; failures=1; }
exit "$failures"
