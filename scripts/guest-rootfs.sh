# SPDX-License-Identifier: GPL-2.0
# Sourced by the scripts that boot a qemu guest (kernel-test.sh,
# kernel-bench.sh): the parts of its initramfs they share.

# guest_rootfs DIR ROOT: a fresh busybox root in DIR (every applet linked),
# the console node and the project's /init from ROOT.
guest_rootfs() {
    local app
    rm -rf "$1"
    mkdir -p "$1"/{bin,dev,proc,sys,tmp,mnt,run,lib/vsk,scenario}
    cp /bin/busybox "$1/bin/busybox"
    for app in $(/bin/busybox --list); do
        [ "$app" = busybox ] || ln -s busybox "$1/bin/$app"
    done
    mknod -m 0600 "$1/dev/console" c 5 1
    cp "$2/kmod/guest/init" "$1/init"
}

# guest_libs PROGRAM DIR: the shared libraries and the loader PROGRAM needs,
# at their paths under DIR.
guest_libs() {
    local lib
    for lib in $(ldd "$1" | grep -o '/[^ ]*'); do
        mkdir -p "$2$(dirname "$lib")"
        cp -L "$lib" "$2$lib"
    done
}
