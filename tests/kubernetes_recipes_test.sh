#!/usr/bin/env bash
# The Kubernetes recipes: each file parses as YAML, and each object is of a
# kind and API version that every current Kubernetes serves and has only the
# fields that the Kubernetes API's schema gives it, of their types, or is
# the vertical autoscaler's. Each lesson is a folder whose kustomization
# lists every recipe in it, beside its data and its node settings (below),
# and the top folder's lists lessons' folders; what each renders runs memramp's own image in every
# container. A Deployment that an autoscaler scales sets no replicas. Each
# memory limit ends the run where the lab's
# charges (which the lab checks against the kernel) put it, the same on every
# kernel and architecture: a Pod's during the step its file names, or not
# at all where it names none, and so a Deployment's whose vertical
# autoscaler resizes it; the others' not at all. A container goes without a
# memory limit only where its recipe's opening comment says so and names
# the QoS class, BestEffort or Burstable, that its resources give its Pod.
# Each lesson's overlay of settings/, under settings chosen, runs the
# lesson's objects with none of the lesson's registry, namespace, memory
# limit or request left in a memramp container.
# Usage: kubernetes_recipes_test.sh FOLDER IMAGE LAB_EXPECT DATA SCHEMA_CACHE
set -euo pipefail
folder=$1
image=$2
lab_expect=$3
data=$4
schema_cache=$5
for tool in yq jq kubectl curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: see the README's list of packages" >&2; exit 1; }
done

# The API's schema, as the Kubernetes project's JavaScript client carries it:
# generated from the OpenAPI document of Kubernetes 1.36, one model a file,
# each with the type of every field. Only its data is read, never run.
schema_package=https://registry.npmjs.org/@kubernetes/client-node/-/client-node-2.0.2.tgz
schema_sha512=02f56af3b96e157228a3de5d901b0d9f353aa48c0a1893390990ff88b7f130f5cfcd56b8c3c8ac20cbd7998972fb84e4a1d4057f77d0cd7dca0f2b15cb53989e
types=$schema_cache/types.json
if [ ! -s "$types" ]; then
    mkdir -p "$schema_cache"
    archive=$schema_cache/$(basename "$schema_package")
    curl --fail --silent --show-error --location --output "$archive" "$schema_package" ||
        { echo "cannot fetch the Kubernetes API's schema from $schema_package" >&2; exit 1; }
    echo "$schema_sha512  $archive" | sha512sum --check --quiet ||
        { echo "$archive is not the schema package pinned here" >&2; exit 1; }
    tar -xzf "$archive" -C "$schema_cache" package/dist/gen/models
    # Each model's attributeTypeMap is a JSON array of {baseName, type}.
    awk 'FNR == 1 { model = FILENAME; sub(/.*\//, "", model); sub(/\.js$/, "", model) }
         /attributeTypeMap = \[/ { listing = 1; printf "{\"%s\":[", model; next }
         listing && /^\];/ { listing = 0; print "]}"; next }
         listing' "$schema_cache"/package/dist/gen/models/*.js |
        jq -s 'map(to_entries[0] | .value |= (map({key: .baseName, value: .type}) | from_entries)) | from_entries' >"$types.new"
    mv "$types.new" "$types"
    rm -rf "$archive" "$schema_cache/package"
fi

# Prints a line for each field of an object that its model lacks, and for
# each value not of its field's type.
schema_check='
def check($declared; $path):
  def expect($kind): if type == $kind then empty else "\($path): \(type) where the schema has \($declared)" end;
  if $declared == "any" then empty
  elif $declared == "string" or $declared == "Date" then expect("string")
  elif $declared == "number" or $declared == "boolean" then expect($declared)
  elif $declared == "IntOrString" then (if type == "string" or type == "number" then empty else expect("string") end)
  elif $declared | startswith("Array<") then
    expect("array"), (select(type == "array") | to_entries[] | .key as $index
      | .value | check($declared[6:-1]; "\($path)[\($index)]"))
  elif $declared | startswith("{ [key: string]: ") then
    expect("object"), (select(type == "object") | to_entries[] | .key as $key
      | .value | check($declared[17:-3]; "\($path).\($key)"))
  elif $types[0][$declared] then
    expect("object"), (select(type == "object") | to_entries[] | .key as $key | $types[0][$declared][$key] as $field
      | if $field then .value | check($field; "\($path).\($key)")
        else "\($path): no field \"\($key)\" in \($declared)" end)
  else "\($path): the schema has no type \($declared)" end;
("V" + (.apiVersion | split("/") | last | ltrimstr("v")) + .kind) as $model
| if $types[0][$model] then check($model; .kind) else "no \(.apiVersion) \(.kind) in the schema" end'

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Where a memory limit ends the run, for each kernel, architecture and
# cgroup version of the lab's charges, one a line.
endings_of() {
    "$lab_expect" "$data" ending "$1" | cut -f 2
}

# The QoS class of a Pod with a container under no memory limit, of its
# containers as the kubelet weighs them: BestEffort where none asks for or
# is limited to any memory or processor time, Burstable otherwise.
unlimited_class() {
    jq -r 'if all(.[]; [.resources.requests.memory, .resources.requests.cpu, .resources.limits.memory,
            .resources.limits.cpu] | all(. == null)) then "BestEffort" else "Burstable" end' <<<"$1"
}

# A container goes without a memory limit only where its recipe's opening
# comment says so together with the QoS class that this leaves its Pod in,
# as "no memory limit: Burstable" or "no limits: BestEffort": a limit
# deleted from a recipe must not pass for one left out on purpose.
check_no_limit() {
    local name=$1 kind=$2 class=$3 opening
    opening=$(sed -n '/^#/!q; p' "$name")
    if ! grep -Eq "no (memory limit|limits): $class\b" <<<"$opening"; then
        fail "$name: $kind under no memory limit, though its opening comment does not say it has none and is $class"
        return
    fi
    echo "$name: $kind under no memory limit: $class, as its comment says"
}

check_limit() {
    local name=$1 kind=$2 limit=$3 containers=$4 endings stated
    if [ "$limit" = none ]; then
        check_no_limit "$name" "$kind" "$(unlimited_class "$containers")"
        return
    fi
    if ! endings=$(endings_of "$limit" | sort -u) || [ -z "$endings" ]; then
        fail "$name: the limit $limit is not one of the lab's limits"
        return
    fi
    [ "$(wc -l <<<"$endings")" -eq 1 ] || fail "$name: the lab's charges end $limit at different steps: $(paste -sd ',' <<<"$endings")"
    # A Pod ends where its comment says, and so does a Deployment whose
    # vertical autoscaler raises its limit after each end.
    if [ "$kind" = Pod ] || { grep -q '^kind: VerticalPodAutoscaler' "$name" && ! grep -q 'updateMode: "Off"' "$name"; }; then
        stated=$(grep -o 'during step [0-9]*' "$name" | head -n 1 || true)
        [ "$endings" = "ends $stated" ] || [ "$endings$stated" = "completes: exit 0" ] ||
            fail "$name: its comment says '$stated', the lab's charges '$endings' for $limit"
    else
        [ "$endings" = "completes: exit 0" ] || fail "$name: under $limit the lab's charges say the run '$endings'"
    fi
    echo "$name: $kind under $limit: $endings"
}

declare -A served=([Pod]=v1 [Job]=batch/v1 [Deployment]=apps/v1 [HorizontalPodAutoscaler]=autoscaling/v2
    [VerticalPodAutoscaler]=autoscaling.k8s.io/v1)
# The vertical autoscaler's resource is its own, outside the Kubernetes API's
# schema: the lab's cluster validates it against its definition, as
# kubectl apply asks the API server to.
declare -A own_schema=([VerticalPodAutoscaler]=1)
recipe_count=0

# The recipes of a folder with a kustomization, as kubectl apply -k reads it.
check_folder() {
    local recipes_folder=$1 kustomization=$1/kustomization.yaml placeholder file listed name objects object kind api
    local containers used limit rendered
    # The name that the manifests give the image, and that the kustomization retargets.
    placeholder=$(yq -r '.images[0].name' "$kustomization")
    local recipes=() bases=()
    for file in "$recipes_folder"/*.yaml; do
        [ "$file" = "$kustomization" ] || [ "$file" = "$recipes_folder/kind-cluster.yaml" ] ||
            recipes+=("$(basename "$file")")
    done
    # A lesson may run another's recipes, by that lesson's folder.
    while read -r listed; do
        [ -f "$recipes_folder/$listed/kustomization.yaml" ] && bases+=("$listed")
    done < <(yq -r '.resources[]' "$kustomization")
    [ ${#recipes[@]} -gt 0 ] || [ ${#bases[@]} -gt 0 ] || fail "no recipes in $recipes_folder"
    listed=$(yq -r '.resources[]' "$kustomization" | sort)
    [ "$listed" = "$(printf '%s\n' "${recipes[@]}" "${bases[@]}" | sed '/^$/d' | sort)" ] ||
        fail "the kustomization of $recipes_folder lists $(paste -sd ' ' <<<"$listed"), the folder holds ${recipes[*]}"
    [ -f "$recipes_folder/lesson.tsv" ] || fail "$recipes_folder holds no lesson.tsv"

    for name in "${recipes[@]}"; do
        if ! objects=$(yq -c 'select(. != null)' "$recipes_folder/$name"); then
            fail "$name does not parse"
            continue
        fi
        while read -r object; do
            kind=$(jq -r '.kind // ""' <<<"$object")
            api=$(jq -r '.apiVersion // ""' <<<"$object")
            [ -n "$(jq -r '.metadata.name // ""' <<<"$object")" ] || fail "$name: a $kind without a name"
            [ -n "$kind" ] && [ "${served[$kind]:-}" = "$api" ] || fail "$name: $api $kind is not one of ours"
            if [ -n "${own_schema[$kind]:-}" ]; then
                :
            elif problems=$(jq -r --slurpfile types "$types" "$schema_check" <<<"$object"); then
                while read -r problem; do
                    [ -z "$problem" ] || fail "$name: $problem"
                done <<<"$problems"
            else
                fail "$name: its $kind could not be checked against the schema"
            fi
            case $kind in
                Pod) containers=$(jq -c '.spec.containers // []' <<<"$object") ;;
                Job | Deployment) containers=$(jq -c '.spec.template.spec.containers // []' <<<"$object") ;;
                *) continue ;;
            esac
            [ "$(jq length <<<"$containers")" -gt 0 ] || fail "$name: $kind has no container"
            while read -r used; do
                [ "$used" = "$placeholder" ] || fail "$name: $kind runs $used, not $placeholder, which the kustomization sets"
            done < <(jq -r '.[].image' <<<"$containers")
            while read -r limit; do
                check_limit "$recipes_folder/$name" "$kind" "$limit" "$containers"
            done < <(jq -r '.[].resources.limits.memory // "none"' <<<"$containers")
        done <<<"$objects"
        echo "$name: $(jq -r '.kind' <<<"$objects" | paste -sd ' ')"
    done
    recipe_count=$((recipe_count + ${#recipes[@]}))
    check_rendered "$recipes_folder"
    check_node_settings "$recipes_folder"
}

# A lesson's node settings: the kubelet's drop-in, a KubeletConfiguration,
# and beside it a kind cluster whose one patch of the kubelet's
# configuration is the same object, both named by the lesson's needs.
check_node_settings() {
    local drop_in=$1/kubelet-drop-in.conf kind_cluster=$1/kind-cluster.yaml needs
    if [ ! -f "$drop_in" ]; then
        [ ! -f "$kind_cluster" ] || fail "$kind_cluster: no kubelet-drop-in.conf beside it"
        return 0
    fi
    [ "$(yq -r '.apiVersion + " " + .kind' "$drop_in")" = "kubelet.config.k8s.io/v1beta1 KubeletConfiguration" ] ||
        fail "$drop_in: not a kubelet.config.k8s.io/v1beta1 KubeletConfiguration"
    [ -f "$kind_cluster" ] || { fail "$drop_in: no kind-cluster.yaml beside it"; return 0; }
    [ "$(yq -r '.apiVersion + " " + .kind + " " + (.kubeadmConfigPatches | length | tostring)' "$kind_cluster")" = \
        "kind.x-k8s.io/v1alpha4 Cluster 1" ] || fail "$kind_cluster: not a kind Cluster with one patch"
    [ "$(yq -r '.kubeadmConfigPatches[0]' "$kind_cluster" | yq -cS .)" = "$(yq -cS . "$drop_in")" ] ||
        fail "$kind_cluster: its patch is not the KubeletConfiguration of $drop_in"
    needs=$(awk -F '\t' '$1 == "needs"' "$1/lesson.tsv")
    for file in kubelet-drop-in.conf kind-cluster.yaml; do
        grep -q "$file" <<<"$needs" || fail "$1/lesson.tsv: its needs do not name $file"
    done
    echo "$drop_in: $(yq -c 'del(.apiVersion, .kind)' "$drop_in"), and kind's patch the same"
}

# What kubectl apply -k sends of a folder: memramp's image in every container.
check_rendered() {
    local rendered used
    if rendered=$(kubectl kustomize "$1" | yq -c 'select(. != null)'); then
        while read -r used; do
            [ "$used" = "$image" ] || fail "the kustomization of $1 renders $used, not $image"
        done < <(jq -r '(.spec.template // .) | .spec.containers[]?.image' <<<"$rendered")
        echo "kubectl kustomize $1: $(jq -r '.kind' <<<"$rendered" | paste -sd ' '), running $image"
    else
        fail "kubectl kustomize $1"
    fi
}

# The folder's own kustomization lists lessons' folders beside it, and holds
# no recipe of its own.
check_lessons() {
    local lesson file
    while read -r lesson; do
        [ -f "$folder/$lesson/kustomization.yaml" ] ||
            fail "the kustomization of $folder lists $lesson, which is no lesson's folder"
    done < <(yq -r '.resources[]' "$folder/kustomization.yaml")
    for file in "$folder"/*.yaml; do
        [ "$file" = "$folder/kustomization.yaml" ] || fail "$file: a recipe outside a lesson's folder"
    done
    check_rendered "$folder"
}

# Every lesson's overlay of deploy/kubernetes/settings, rendered in a copy of
# the folder under settings chosen in its settings.env: the lesson's objects,
# each in the namespace chosen, and every memramp container pulling from the
# registry chosen under the limit and request chosen. A lesson without an
# overlay, an overlay of another lesson's, or a kind that the component's
# replacements leave out keeps what the lesson gives, and fails.
check_settings() {
    local copy lesson rendered objects wanted before
    copy=$(mktemp -d)
    cp -r "$folder" "$copy/kubernetes"
    printf '%s\n' registry=registry.example.com/memramp-lessons namespace=memramp-chosen memory_limit=700Mi \
        memory_request=300Mi >"$copy/kubernetes/components/settings/settings.env"
    wanted=$(jq -nc --arg image "registry.example.com/memramp-lessons/${image#*/}" \
        '{namespace: "memramp-chosen", image: $image, limit: "700Mi", request: "300Mi"}')
    for lesson in "$folder"/*/lesson.tsv; do
        lesson=$(basename "$(dirname "$lesson")")
        if [ ! -f "$folder/settings/$lesson/kustomization.yaml" ]; then
            fail "the lesson $lesson has no overlay settings/$lesson"
            continue
        fi
        if ! rendered=$(kubectl kustomize "$copy/kubernetes/settings/$lesson" | yq -c 'select(. != null)'); then
            fail "kubectl kustomize settings/$lesson"
            continue
        fi
        before=$failures
        objects=$(jq -r '"\(.kind)/\(.metadata.name)"' <<<"$rendered" | sort)
        [ "$objects" = "$(kubectl kustomize "$folder/$lesson" | yq -r '"\(.kind)/\(.metadata.name)"' | sort)" ] ||
            fail "settings/$lesson renders $(paste -sd ' ' <<<"$objects"), not the objects of the lesson $lesson"
        while read -r kept; do
            fail "settings/$lesson under the settings chosen: $kept"
        done < <(jq -r --argjson wanted "$wanted" '"\(.kind)/\(.metadata.name)" as $object
            | (select(.metadata.namespace != $wanted.namespace) | "\($object) is in the namespace \(.metadata.namespace)"),
              ((.spec.template // .) | .spec.containers[]? | select(.name == "memramp")
               | (select(.image != $wanted.image) | "\($object) runs \(.image)"),
                 (select(.resources.limits.memory != $wanted.limit) | "\($object) has the limit \(.resources.limits.memory)"),
                 (select(.resources.requests.memory != $wanted.request) | "\($object) has the request \(.resources.requests.memory)"))' \
            <<<"$rendered")
        [ "$failures" -ne "$before" ] ||
            echo "kubectl kustomize settings/$lesson: $(paste -sd ' ' <<<"$objects"), under the settings chosen"
    done
    for overlay in "$folder"/settings/*/; do
        [ -f "$overlay/../../$(basename "$overlay")/lesson.tsv" ] || fail "settings/$(basename "$overlay") is no lesson's overlay"
    done
    rm -rf "$copy"
}

shopt -s nullglob
check_lessons
check_settings
# Each lesson of a folder of its own, applied apart from the others.
for kustomization in "$folder"/*/kustomization.yaml; do
    check_folder "$(dirname "$kustomization")"
done

# Each autoscaler scales the Deployment beside it, which leaves the count of
# its replicas to the autoscaler: one it set would come back at each apply.
while read -r file; do
    target=$(yq -r 'select(.kind == "HorizontalPodAutoscaler") | .spec.scaleTargetRef.name' "$file")
    deployment=$(yq -r 'select(.kind == "Deployment") | .metadata.name' "$file")
    [ -n "$target" ] && [ "$target" = "$deployment" ] ||
        fail "$file: the autoscaler scales '$target', not the Deployment '$deployment'"
    replicas=$(yq -r 'select(.kind == "Deployment") | .spec.replicas // "none"' "$file")
    [ "$replicas" = none ] || fail "$file: the Deployment that its autoscaler scales sets $replicas replicas"
done < <(grep -l '^kind: HorizontalPodAutoscaler' "$folder"/*/*.yaml)

[ "$failures" -eq 0 ] || exit 1
echo "$recipe_count recipes are valid objects of the API and run $image"
