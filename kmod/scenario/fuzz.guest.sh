# SPDX-License-Identifier: GPL-2.0
# Command fuzzing against the module: while an untracked snapshot session of
# the mounted data disk is live (its hook has written and left a writer
# running), `vskctl fuzz` replays the control-device fuzzer's corpus and a
# bounded run of inputs made from it (seeded, so a failure replays). The
# session then copies and stops as usual; the host checks the copy.

# Generated inputs: vsk.fuzz_inputs on the kernel command line (for the hook).
VSK_FUZZ_INPUTS=$(sed -n 's/.*vsk\.fuzz_inputs=\([0-9]*\).*/\1/p' /proc/cmdline)
export VSK_FUZZ_INPUTS=${VSK_FUZZ_INPUTS:-400}
vsk_data_disk_and_module

vsk_live_writes_hook /tmp/live-writes.sh
cat >>/tmp/live-writes.sh <<'HOOK'
live=${1#/dev/vsk}
vskctl fuzz "$live" /fuzz-corpus "$VSK_FUZZ_INPUTS" 1
HOOK

step "snapshot session, fuzzed while live"
vskctl snapshot --untracked /dev/vda /tmp/backing /tmp/live-writes.sh /dev/vdb

step "writer stops, unload"
vsk_stop_writer
umount /mnt/data
vsk_unload_resting
