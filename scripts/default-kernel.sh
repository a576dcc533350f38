#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The kernels the module is built and tested for.
#
#   scripts/default-kernel.sh          the default: the release Debian's
#                                      linux-image-amd64 depends on (a 6.1 kernel,
#                                      6.1.0-61-amd64 at this writing), not whichever directory of
#                                      /lib/modules sorts last, so that installing
#                                      a second kernel does not retarget the build
#   scripts/default-kernel.sh --all    the default, then every other kernel CI
#                                      tests (one a line)
#   scripts/default-kernel.sh --extra  the other kernels only, as they are
#                                      installed from Debian without the default
#
# The releases CI tests besides the default; each is installed as
# linux-image-RELEASE and linux-headers-RELEASE (scripts/install-kernel-deps.sh).
set -euo pipefail

extra=(6.12.122+deb12-amd64)

default_release() {
    local depends release
    depends=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null) || {
        echo "default-kernel: linux-image-amd64 is not installed: run scripts/install-kernel-deps.sh" >&2
        return 1
    }
    release=$(sed -n 's/^linux-image-\([^ ,(]*\).*/\1/p' <<<"$depends")
    [ -n "$release" ] || {
        echo "default-kernel: no kernel image in linux-image-amd64's dependencies: '$depends'" >&2
        return 1
    }
    echo "$release"
}

case ${1:-} in
"") default_release ;;
--all)
    default_release
    printf '%s\n' "${extra[@]}"
    ;;
--extra) printf '%s\n' "${extra[@]}" ;;
*)
    echo "usage: $0 [--all|--extra]" >&2
    exit 2
    ;;
esac
