#!/usr/bin/env bash
# The lab's boot machinery on planted faults: a boot passes only on what its
# guest reported this time, and each fault fails it with a line that names
# the fault. Most faults are planted with a stand-in for qemu that writes
# the console it is given; those that need them use the real qemu and a
# real guest: a check that exits 1, a filter that matches no test, and an
# unreadable kernel or disk after a passing run.
# Usage: tests/vm/boot_test.sh RELEASE KERNEL INITRAMFS GUESTS_TSV
#   the kernel and initramfs of RELEASE's amd64 guest
set -uo pipefail
guest_release=$1
kernel=$2
initramfs=$3
guests=$4
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
results=$scratch/results
failures=0

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

boot() {
    "$here/boot" name=planted arch=amd64 "release=$guest_release" "kernel=$kernel" "guests=$guests" processors=2 memory=1024 \
        timeout=120 "results=$results" "$@" >"$scratch/boot.log" 2>&1
}

# expect_boot DESCRIPTION passed|"A LINE OF ITS FAILURE" OPTION...
expect_boot() {
    local description=$1 expected=$2
    shift 2
    if boot "$@"; then
        [ "$expected" = passed ] && echo "ok: $description: the boot passed" ||
            fail "$description: the boot passed; its output:$(printf '\n'; cat "$scratch/boot.log")"
    elif [ "$expected" = passed ]; then
        fail "$description: the boot failed:$(printf '\n'; cat "$scratch/boot.log")"
    elif grep -qF "$expected" "$scratch/boot.log"; then
        echo "ok: $description: $(grep -F "$expected" "$scratch/boot.log" | head -n 1)"
    else
        fail "$description: the boot failed, but not with '$expected':$(printf '\n'; cat "$scratch/boot.log")"
    fi
}

# expect_check DESCRIPTION CHECK passed|"A LINE OF ITS FAILURE"
expect_check() {
    local description=$1 check=$2 expected=$3 output
    if output=$("$here/report-check" "$results" "$check" 2>&1); then
        [ "$expected" = passed ] && echo "ok: $description: check $check passed" ||
            fail "$description: check $check passed: $output"
    elif [ "$expected" != passed ] && grep -qF "$expected" <<<"$output"; then
        echo "ok: $description: $(grep -F "$expected" <<<"$output" | head -n 1)"
    else
        fail "$description: check $check: $output"
    fi
}

# A real guest: one check passes and one exits 1 (it asks for swap that
# this boot does not give it); the boot passes, and each check has its own
# verdict.
expect_boot "a real guest with a failing check" passed "initrd=$initramfs" setup=cgroup-v2 \
    checks=lab_test:Overcommit,lab_test:Swap
expect_check "a check that passed" Overcommit passed
expect_check "a check that exits 1" Swap "lab: check Swap: FAILED with status 1"

# After that passing boot, a boot whose disk cannot be read leaves nothing
# to pass on: qemu opens its drives before its serial file, and fails at once.
expect_boot "an unreadable disk" "qemu failed with status 1" "disks=$scratch/no-root.ext4,$scratch/no-data.ext4" \
    checks=lab_test:Overcommit,lab_test:Swap
expect_check "an unreadable disk" Overcommit "no result from this run of its boot"
expect_boot "a filter that matches no test" "its check NoSuchSuite ran no tests" "initrd=$initramfs" \
    checks=lab_test:NoSuchSuite

# The stand-in for qemu writes the console of CONSOLE to qemu's serial
# file and exits with STATUS after SECONDS; like qemu, it fails at once on
# a kernel it cannot read. While the file INT3_DEATHS counts more than
# nought, it counts one down and writes instead the console of a kernel that
# died of an int3 in its own code.
mkdir "$scratch/stand-in"
cat >"$scratch/stand-in/qemu-system-x86_64" <<'EOF'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do
    case $1 in
        -serial) serial=${2#file:}; shift ;;
        -kernel) kernel=$2; shift ;;
    esac
    shift
done
[ -r "$kernel" ] || { echo "qemu-system-x86_64: could not open kernel file '$kernel'" >&2; exit 1; }
deaths=$(cat "${INT3_DEATHS:-/dev/null}" 2>/dev/null)
if [ "${deaths:-0}" -gt 0 ]; then
    echo $((deaths - 1)) >"$INT3_DEATHS"
    printf '%s\r\n' "[  142.424495] Oops: int3: 0000 [#1] PREEMPT SMP NOPTI" \
        "[  142.424477] RIP: 0010:enqueue_task_fair+0xf4/0x7c0" "[  142.424477] Kernel panic - not syncing: Fatal exception" >"$serial"
    exit 0
fi
cp "$CONSOLE" "$serial"
sleep "${SECONDS_TO_RUN:-0}"
exit "${STATUS:-0}"
EOF
chmod +x "$scratch/stand-in/qemu-system-x86_64"

read -r release version < <("$here/guest-kernel" "$guests" "$guest_release" amd64)
release=${release#linux-image-}
# console [KERNEL_RELEASE KERNEL_VERSION] FRAME...: a console with those frames, each on a line.
# With "-" for both, the console has no kernel frame.
console() {
    {
        echo "@@lab up 1.00 s, x86_64, 2 processors, 1000000 kB of memory, pages of 4 kB@@"
        [ "$1" = - ] || echo "@@lab kernel $1 #1 SMP PREEMPT_DYNAMIC Debian $2 (2026-12-16)@@"
        shift 2
        printf '@@lab %s@@\n' "$@"
    } >"$scratch/console"
}
stand_in() { PATH=$scratch/stand-in:$PATH CONSOLE=$scratch/console expect_boot "$@"; }
checked=("initrd=$initramfs" setup=cgroup-v2 checks=lab_test:Charge,lab_test:Edges)

console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1" "done after 2 s"
stand_in "a complete report" passed "${checked[@]}"
expect_check "a complete report" Charge passed
# And the same for a kernel that cannot be read, with the real qemu.
expect_boot "an unreadable kernel" "qemu failed with status 1" "${checked[@]}" kernel=$scratch/no-kernel
expect_check "an unreadable kernel" Charge "no result from this run of its boot"
console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge 0 0" "begin Edges" "check Edges 0 1" "done after 2 s"
stand_in "a check that ran no tests" "its check Charge ran no tests" "${checked[@]}"
console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "done after 2 s"
stand_in "a check that did not report" "its check Edges did not report" "${checked[@]}"
console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1" \
    "begin Extra" "check Extra 0 1" "done after 2 s"
stand_in "a check it was not given" "it reported the check Extra, which it was not given" "${checked[@]}"
console "$release" "$version" "setup cgroup-v2 1" "done after 2 s"
stand_in "a setup that failed" "its setup cgroup-v2 failed" "${checked[@]}"
console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge x 1" "begin Edges" "check Edges 0 1" \
    "done after 2 s"
stand_in "a status that is not a number" "its check Charge reported the status 'x'" "${checked[@]}"
# And report-check alone, on such a result.
mkdir -p "$results/checks" && echo "x 1" >"$results/checks/Charge.result"
expect_check "a result that is not a number" Charge "is not a status and a count of tests"
console "$release" "$version" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1" "done after 2 s"
stand_in "a setup that never reported" "its setup cgroup-v2 did not report" "${checked[@]}"
console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1"
stand_in "a guest that stopped early" "the guest ended before its checks were done" "${checked[@]}"
console 6.1.0-0-cloud-amd64 6.1.0-1 "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1" \
    "done after 2 s"
stand_in "another kernel" "the kernel that ran is 6.1.0-0-cloud-amd64 6.1.0-1, the registry of guests names $release $version" \
    "${checked[@]}"
console - - "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1" "done after 2 s"
stand_in "no kernel frame" "the guest did not say which kernel ran" "${checked[@]}"
console "$release" "$version" "setup cgroup-v2 0" "begin Charge" "check Charge 0 1" "begin Edges" "check Edges 0 1" "done after 2 s"
# A kernel that dies of an int3 in its own code is booted again, twice at
# the most; the boot passes on a complete report from the boot after.
int3_deaths() {
    local deaths=$1 description=$2 expected=$3 boots
    echo "$deaths" >"$scratch/int3-deaths"
    INT3_DEATHS=$scratch/int3-deaths stand_in "$description" "$expected" "${checked[@]}"
    boots=$(grep -c 'booting it once more' "$scratch/boot.log")
    [ "$boots" -eq $((deaths < 2 ? deaths : 2)) ] || fail "$description: booted again $boots times"
}
int3_deaths 2 "two int3 deaths, then a complete report" passed
expect_check "two int3 deaths, then a complete report" Charge passed
int3_deaths 3 "three int3 deaths" "its kernel died of an int3 in its own code in each of its 3 boots"
STATUS=1 stand_in "qemu failing after a complete report" "qemu failed with status 1" "${checked[@]}"
SECONDS_TO_RUN=5 stand_in "a guest that outlives its timeout" "the guest did not end within 1 s" "${checked[@]}" timeout=1

[ "$failures" -eq 0 ] || exit 1
echo "every planted fault failed the boot or its check, with a line that names it"
