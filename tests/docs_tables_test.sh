#!/usr/bin/env bash
# The documents' tables of what the lab measured hold its data, cell for
# cell: the kernels of testing.md, the runtimes of the README, and the
# charges and the limits of kubernetes.md as lab_expect renders them from
# the data.
# Usage: tests/docs_tables_test.sh LAB_EXPECT DATA DOCS_FOLDER README
set -euo pipefail
lab_expect=$1
data=$2
docs=$3
readme=$4
doc_table=$(dirname "$0")/doc-table

failures=0
# Usage: same_table PAGE FIRST_CELL EXPECTED_PAGE
same_table() {
    local differences
    if differences=$(diff <("$doc_table" "$1" "$2" 2>&1) <("$doc_table" "$3" "$2" 2>&1)); then
        echo "$(basename "$1"): '$2' holds the lab's data"
    else
        echo "FAILED: $(basename "$1"): '$2' is not the lab's data (< the page, > the data):" >&2
        echo "$differences" >&2
        failures=$((failures + 1))
    fi
}

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT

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
same_table "$readme" Runtime "$rendered"

"$lab_expect" "$data" tables >"$rendered"
tables=$(grep -o '^| \(Held after step\|Limit\) (Linux [^)]*)' "$rendered" | sed 's/^| //')
[ -n "$tables" ] || { echo "FAILED: lab_expect rendered no tables" >&2; exit 1; }
while read -r table; do
    same_table "$docs/kubernetes.md" "$table" "$rendered"
done <<<"$tables"
# A table of a kernel that the data no longer has.
while read -r table; do
    grep -qxF "$table" <<<"$tables" || { echo "FAILED: kubernetes.md has '$table', which the data has not" >&2; failures=$((failures + 1)); }
done < <(grep -o '^| \(Held after step\|Limit\) (Linux [^)]*)' "$docs/kubernetes.md" | sed 's/^| //')

[ "$failures" -eq 0 ]
