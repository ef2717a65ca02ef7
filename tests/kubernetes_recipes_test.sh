#!/usr/bin/env bash
# The Kubernetes recipes: each file parses as YAML, each object is of a kind
# and API version that every current Kubernetes serves, and every container
# runs memramp's own image.
# Usage: kubernetes_recipes_test.sh FOLDER IMAGE
set -euo pipefail
folder=$1
image=$2
command -v yq >/dev/null || { echo "yq is missing: apt-get install yq" >&2; exit 1; }

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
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
    done < <(jq -c 'select(. != null)' <<<"$objects")
    echo "$name: $(jq -r 'select(. != null) | .kind' <<<"$objects" | paste -sd ' ')"
done

# The autoscaler scales the Deployment beside it.
target=$(yq -r 'select(.kind == "HorizontalPodAutoscaler") | .spec.scaleTargetRef.name' "$folder/deployment-hpa.yaml")
deployment=$(yq -r 'select(.kind == "Deployment") | .metadata.name' "$folder/deployment-hpa.yaml")
[ -n "$target" ] && [ "$target" = "$deployment" ] || fail "the autoscaler scales '$target', not the Deployment '$deployment'"

[ "$failures" -eq 0 ] || exit 1
echo "${#files[@]} recipes parse and run $image"
