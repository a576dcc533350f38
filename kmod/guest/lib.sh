# Helpers for the guest scenarios (sourced by /init under `sh -e`: a failing
# command ends the scenario with a failure).

VSK_KO=/lib/vsk/vskdriver.ko
VSK_DEV=/dev/vskdriver
VSK_MAJOR=120

step() {
    echo "VSK-STEP: $*"
}

fail() {
    echo "VSK-CHECK-FAILED: $*"
    exit 1
}

# Runs a command that must fail.
must_fail() {
    if "$@"; then
        fail "expected to fail: $*"
    fi
}

# Loads the module and makes its control device node.
vsk_load() {
    insmod "$VSK_KO"
    grep -q '^vskdriver ' /proc/modules || fail "vskdriver not in /proc/modules after insmod"
    [ -c "$VSK_DEV" ] || mknod "$VSK_DEV" c "$VSK_MAJOR" 0
}

vsk_unload() {
    rmmod vskdriver
    if grep -q '^vskdriver ' /proc/modules; then
        fail "vskdriver still loaded after rmmod"
    fi
}
