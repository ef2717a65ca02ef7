# memramp's image, built from these sources on any machine by `docker build .`
# or `podman build .`, which both read a Dockerfile (Docker no other): a
# Debian stage compiles the static binary, and the image holds it alone.
# `--platform linux/arm64`, or another platform of cmake/architectures.tsv,
# builds it in that platform's Debian under the building machine's
# emulator; a TARGETARCH other than the stage's own, as
# `--build-arg TARGETARCH=arm64` gives a builder of no platforms, has it
# cross-compiled with Debian's cross compiler. BASE_IMAGE is that Debian: where it
# already has the compilers and CMake, nothing is installed, and the build
# needs no network. container/build makes the release images of its staged
# binaries with container/Containerfile, whose last stage is this one's.
ARG BASE_IMAGE=docker.io/library/debian:bookworm

# The stage is of the platform the image is built for, under the building
# machine's emulator where that is another's: a platform of the building
# machine's own, such as $BUILDPLATFORM, is one that Docker's classic
# builder (which gives no BUILDPLATFORM and refuses an empty one) and podman
# 4.3 (which gives none and refuses an OS alone) cannot both take.
FROM ${BASE_IMAGE} AS build
ARG TARGETARCH
# The sources, and then one step, so that a builder that copies the whole
# file system for each step, as Docker's vfs storage does, copies it twice
# rather than once a step. It finds the architecture of the registry that
# the platform is, or the building machine's; installs, from Debian's
# archive, what of the tools and, for another architecture, its cross
# compiler the base lacks; and builds with the release preset on the
# building machine's own architecture, another's own preset, which
# cross-compiles, and amd64's, the one built natively in the registry,
# with the toolchain file.
COPY . /src
RUN set -eu; \
    cd /src; \
    native=$(dpkg --print-architecture); \
    arch=$native; \
    if [ -n "${TARGETARCH:-}" ]; then \
        arch=""; \
        for candidate in $(cmake/architecture arch); do \
            [ "$(cmake/architecture targetarch "$candidate")" != "$TARGETARCH" ] || arch=$candidate; \
        done; \
        [ -n "$arch" ] || { echo "memramp: cmake/architectures.tsv has no architecture of TARGETARCH $TARGETARCH" >&2; exit 1; }; \
    fi; \
    packages="cmake make g++ libc6-dev"; \
    [ "$arch" = "$native" ] || packages="$packages g++-$(cmake/architecture triplet "$arch" | tr _ -)"; \
    missing=""; \
    for package in $packages; do \
        dpkg-query --show --showformat='${Status}' "$package" 2>/dev/null | grep -q ' installed$' || missing="$missing $package"; \
    done; \
    if [ -n "$missing" ]; then \
        apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing; \
        rm -rf /var/lib/apt/lists/*; \
    fi; \
    preset=release; \
    toolchain=""; \
    if [ "$arch" != "$native" ]; then \
        preset=$(cmake/architecture preset "$arch"); \
        [ "$preset" != release ] || toolchain="--toolchain cmake/debian-cross.cmake -DMEMRAMP_DEBIAN_ARCHITECTURE=$arch"; \
    fi; \
    cmake --preset "$preset" $toolchain; \
    cmake --build --preset "$preset"; \
    cmake --install "build/$preset" --strip --prefix /out

# The image: the static binary needs nothing beside it. Its history records
# each ARG, TARGETARCH as well, as the released images' always has.
FROM scratch
ARG TARGETARCH
ARG VERSION
LABEL org.opencontainers.image.title="memramp" \
      org.opencontainers.image.description="Memory load generator: grows by one filled 100 MiB block a minute for ten minutes, announcing each step" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT"
COPY --from=build /out/bin/memramp /memramp
# It needs nothing of root: it runs as nobody unless told otherwise.
USER 65534:65534
ENTRYPOINT ["/memramp"]
