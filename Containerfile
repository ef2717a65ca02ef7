# memramp alone in an empty image: the static binary needs nothing beside it.
# Built by container/build, for each platform it lists, from the binaries it
# stages in build/image/<architecture>/.
FROM scratch
ARG TARGETARCH
ARG VERSION
LABEL org.opencontainers.image.title="memramp" \
      org.opencontainers.image.description="Memory load generator: grows by one filled 100 MiB block a minute for ten minutes, announcing each step" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT"
COPY ${TARGETARCH}/memramp /memramp
# It needs nothing of root: it runs as nobody unless told otherwise.
USER 65534:65534
ENTRYPOINT ["/memramp"]
