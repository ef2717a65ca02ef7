#!/usr/bin/env bash
# The documents' tables hold the project's data, cell for cell: building.md
# the registry of architectures, testing.md the kernels of the registry of
# guests, and lab.md the runtimes, and the charges, the limits and the runs
# with swap and under memory.high, as lab_expect renders them from the lab's
# data. The lab's list of
# packages in testing.md holds every cross compiler and emulator that the
# registry of architectures names.
# Usage: tests/docs_tables_test.sh LAB_EXPECT DATA DOCS_FOLDER ARCHITECTURES
set -euo pipefail
lab_expect=$1
data=$2
docs=$3
architectures=$4
doc_table=$(dirname "$0")/doc-table

failures=0
# Usage: same_table PAGE FIRST_CELL EXPECTED_PAGE
same_table() {
    local differences
    if differences=$(diff <("$doc_table" "$1" "$2" 2>&1) <("$doc_table" "$3" "$2" 2>&1)); then
        echo "$(basename "$1"): '$2' holds the data"
    else
        echo "FAILED: $(basename "$1"): '$2' is not the data (< the page, > the data):" >&2
        echo "$differences" >&2
        failures=$((failures + 1))
    fi
}

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT

awk -F '\t' 'NR == 1 { for (cell = 1; cell <= NF; cell++) column[$cell] = cell
        print "| ARCH | Machine | Cross compiler | Emulator | Image platform |"; print "|---|---|---|---|---|"; next }
    $column["preset"] != "release" {
        printf "| `%s` | %s | `g++-%s` | `%s` | `%s` |\n", $1, $column["machine"], $column["triplet"], $column["emulator"],
            $column["platform"]
    }' "$architectures" >"$rendered"
same_table "$docs/building.md" ARCH "$rendered"

# The lab's packages: the sh block that installs them, after its heading.
lab_packages=$(awk '/^## The lab/ { lab = 1 } lab && /^```sh/ { block = 1; next } block && /^```/ { exit } block' \
    "$docs/testing.md" | tr -s ' \\' '\n\n')
for package in $(awk -F '\t' 'NR == 1 { for (cell = 1; cell <= NF; cell++) column[$cell] = cell; next }
        { print $column["qemu_package"]; if ($column["preset"] != "release") print "g++-" $column["triplet"] }' \
        "$architectures" | sort -u); do
    grep -qx -- "$package" <<<"$lab_packages" ||
        { echo "FAILED: testing.md's packages for the lab lack $package" >&2; failures=$((failures + 1)); }
done
echo "testing.md: the lab's packages hold every cross compiler and emulator of the registry of architectures"

awk -F '\t' 'NR == 1 { print "| Guest | Kernel | Version |"; print "|---|---|---|"; next }
    { printf "| %s %s | `%s` | %s |\n", $1, $2, $3, $4 }' "$data/guests.tsv" >"$rendered"
same_table "$docs/testing.md" Guest "$rendered"

awk -F '\t' 'NR == 1 {
        print "| Runtime | Loads the archive with | Ended by stop | Under 450 MiB, no swap | Records the OOM kill as |" \
            " Reader gone after one line | Ctrl-C under run -it |"
        print "|---|---|---|---|---|---|---|"
        next
    }
    {
        oom = $7 == "reason" ? "reason `" $8 "`" : "`" $7 "` " $8
        gone = $9 == "—" ? "—" : $9 "; the container " $10
        printf "| %s (Debian %s) | `%s` | %s | %s lines, then %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, oom, gone, $11
    }' "$data/runtimes.tsv" >"$rendered"
same_table "$docs/lab.md" Runtime "$rendered"

"$lab_expect" "$data" tables >"$rendered"
tables=$(grep -o '^| \(Held after step (Linux [^)]*)\|Limit (Linux [^)]*)\|Memory, swap\|`memory.high`\)' "$rendered" | sed 's/^| //; s/`//g')
[ -n "$tables" ] || { echo "FAILED: lab_expect rendered no tables" >&2; exit 1; }
while read -r table; do
    same_table "$docs/lab.md" "$table" "$rendered"
done <<<"$tables"
# A table of a kernel that the data no longer has.
while read -r table; do
    grep -qxF "$table" <<<"$tables" || { echo "FAILED: lab.md has '$table', which the data has not" >&2; failures=$((failures + 1)); }
done < <(grep -o '^| \(Held after step (Linux [^)]*)\|Limit (Linux [^)]*)\|Memory, swap\|`memory.high`\)' "$docs/lab.md" | sed 's/^| //; s/`//g')

[ "$failures" -eq 0 ]
