#!/usr/bin/env bash
# The Kubernetes recipes: each file parses as YAML, each object is of a kind
# and API version that every current Kubernetes serves, every container runs
# memramp's own image, and each memory limit ends the run as the table of
# limits (which the lab checks against the kernel) says: the OOM Pod's during
# the step its file names, the others' not at all.
# Usage: kubernetes_recipes_test.sh FOLDER IMAGE LIMITS_PAGE
set -euo pipefail
folder=$1
image=$2
page=$3
command -v yq >/dev/null || { echo "yq is missing: apt-get install yq" >&2; exit 1; }

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# The cells of the table's row for a memory limit, one a line: the step at
# which it ends the run for each architecture and cgroup version.
table_row() {
    awk -F '|' -v limit="$1" '
        /^\| Limit \| amd64, cgroup v2/ { table = 1; next }
        table && !/^\|/ { exit }
        table { gsub(/ +\| +/, "|"); gsub(/^\| | \|$/, "") }
        table && $1 == limit { for (cell = 2; cell <= NF; cell++) print $cell }
    ' "$page"
}

check_limit() {
    local name=$1 kind=$2 limit=$3 endings stated
    endings=$(table_row "$limit" | sort -u)
    if [ -z "$endings" ]; then
        fail "$name: the limit $limit is not in the table of $page"
        return
    fi
    [ "$(wc -l <<<"$endings")" -eq 1 ] || fail "$name: the table ends $limit at different steps: $(paste -sd ',' <<<"$endings")"
    if [ "$kind" = Pod ]; then
        stated=$(grep -o 'during step [0-9]*' "$folder/$name" | head -n 1)
        [ "$endings" = "ends $stated" ] || fail "$name: its comment says '$stated', the table '$endings' for $limit"
    else
        [ "$endings" = "completes: exit 0" ] || fail "$name: under $limit the table says the run '$endings'"
    fi
    echo "$name: $kind under $limit: $endings"
}

declare -A served=([Pod]=v1 [Job]=batch/v1 [Deployment]=apps/v1 [HorizontalPodAutoscaler]=autoscaling/v2)
shopt -s nullglob
files=("$folder"/*.yaml)
[ ${#files[@]} -gt 0 ] || fail "no recipes in $folder"
for file in "${files[@]}"; do
    name=$(basename "$file")
    if ! objects=$(yq -c . "$file"); then
        fail "$name does not parse"
        continue
    fi
    while read -r object; do
        kind=$(jq -r '.kind // ""' <<<"$object")
        api=$(jq -r '.apiVersion // ""' <<<"$object")
        [ -n "$(jq -r '.metadata.name // ""' <<<"$object")" ] || fail "$name: a $kind without a name"
        [ -n "$kind" ] && [ "${served[$kind]:-}" = "$api" ] || fail "$name: $api $kind is not one of ours"
        case $kind in
            Pod) containers=$(jq -c '.spec.containers // []' <<<"$object") ;;
            Job | Deployment) containers=$(jq -c '.spec.template.spec.containers // []' <<<"$object") ;;
            *) continue ;;
        esac
        [ "$(jq length <<<"$containers")" -gt 0 ] || fail "$name: $kind has no container"
        while read -r used; do
            [ "$used" = "$image" ] || fail "$name: $kind runs $used, not $image"
        done < <(jq -r '.[].image' <<<"$containers")
        while read -r limit; do
            check_limit "$name" "$kind" "$limit"
        done < <(jq -r '.[].resources.limits.memory // "none"' <<<"$containers")
    done < <(jq -c 'select(. != null)' <<<"$objects")
    echo "$name: $(jq -r 'select(. != null) | .kind' <<<"$objects" | paste -sd ' ')"
done

# The autoscaler scales the Deployment beside it.
target=$(yq -r 'select(.kind == "HorizontalPodAutoscaler") | .spec.scaleTargetRef.name' "$folder/deployment-hpa.yaml")
deployment=$(yq -r 'select(.kind == "Deployment") | .metadata.name' "$folder/deployment-hpa.yaml")
[ -n "$target" ] && [ "$target" = "$deployment" ] || fail "the autoscaler scales '$target', not the Deployment '$deployment'"

[ "$failures" -eq 0 ] || exit 1
echo "${#files[@]} recipes parse and run $image"
