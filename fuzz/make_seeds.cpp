// SPDX-License-Identifier: GPL-2.0
// Writes the control fuzzer's seed corpus: one file per command and argument
// shape a tool would send, and a few sequences, into the folder given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

using namespace fuzz;

namespace {

// The start and device lookup seeds build their device numbers from this pair. Variants keep the
// major and change only the minor: LIVE_MINOR + 1, 0 and 9.
constexpr int LIVE_MAJOR = 8; // the fuzzer's disk, partition 1
constexpr int LIVE_MINOR = 1;
constexpr uint64_t KERNEL_TEXT = 0xffffffff81000000ULL; // where no model symbol lives

// Copies the object's bytes as they lie in memory, so T must be trivially copyable and integers
// keep the host's byte order. The input format is little-endian, so the seeds are right only when
// written on a little-endian host.
template <typename T> std::vector<uint8_t> bytes_of(const T &value) {
    std::vector<uint8_t> out(sizeof(T));
    memcpy(out.data(), &value, sizeof(T));
    return out;
}

// patch takes the stored form, a place plus one, so callers pass patch_of() and not a bare
// user_place. patch_at reaches the file only when patch is non-zero, because append leaves it out
// otherwise. A record should stay within MAX_RECORD: parse cuts anything longer, and the length
// field has just 16 bits.
op make(uint32_t command, uint8_t where, std::vector<uint8_t> record = {}, uint8_t patch = 0,
        uint16_t patch_at = 0) {
    op o;
    o.command = command;
    o.where = where;
    o.record = std::move(record);
    o.patch = patch;
    o.patch_at = patch_at;
    return o;
}

// snprintf cuts each text to its field and always terminates it, so this function cannot produce
// an unterminated field. Seeds that need one overwrite the returned bytes afterwards. Fields not
// set here stay zero.
std::vector<uint8_t> start_request(int major, int minor, uint32_t flags, const char *base) {
    snapshot_request req = {};
    req.major = major;
    req.minor = minor;
    req.flags = flags;
    snprintf(req.label, sizeof(req.label), "fuzz seed");
    snprintf(req.real_device_path, sizeof(req.real_device_path), "/dev/sda1");
    snprintf(req.backing_file, sizeof(req.backing_file), "%s", base);
    return bytes_of(req);
}

// The stop, thread wait and no-thread-shutdown commands are given the same record type as a start,
// with the session number as the one field filled in.
std::vector<uint8_t> session_request(int id) {
    snapshot_request req = {};
    req.session_id = id;
    return bytes_of(req);
}

// The text stays zeroed. is_live() in the live session code fills this request the same way before
// it asks for the backing file.
std::vector<uint8_t> string_request_for(int id) {
    string_request req = {};
    req.session_id = id;
    return bytes_of(req);
}

// count, then room for the address patched in at 8 (list) or 16 (records).
std::vector<uint8_t> counted(int count, size_t size) {
    // size must be at least 4 to hold the count. Callers pass 16 for a list and 24 for records, so
    // an eight-byte address patched in at 8 or 16 ends exactly at the record's end. Without a
    // patch the address stays 0.
    std::vector<uint8_t> out(size, 0);
    memcpy(out.data(), &count, 4);
    return out;
}

// buffer_address is left 0 here. The seeds that want a real buffer patch it in at offset 16, and
// the others send the null address. The 65536 they pass as buffer_size equals the 64 << 10 the
// live session is started with.
std::vector<uint8_t> io_thread(int id, int fd, int buffer_size) {
    io_thread_request req = {};
    req.thread_number = 7;
    req.session_id = id;
    req.fd = fd;
    req.buffer_size = buffer_size;
    return bytes_of(req);
}

// A store of bytes in count extents for session id; the extents' address is
// patched in.
std::vector<uint8_t> store_extents(int id, uint32_t count, uint64_t bytes) {
    // count and bytes are stored as given, with no check against each other, so a seed can claim 1
    // << 20 extents while the extents' address is still 0.
    store_extents_request req = {};
    req.session_id = id;
    req.count = count;
    req.store_bytes = bytes;
    return bytes_of(req);
}

// The value is the whole eight-byte record. It is not a patch, so it goes into the file as
// written, whereas a patch stores just a place and an offset.
std::vector<uint8_t> address(uint64_t value) {
    return bytes_of(value);
}

// The name becomes the file name in main, so it must be unique: a second seed of the same name
// would overwrite the first. ops should hold at most MAX_OPS entries, since parse stops there.
struct seed {
    const char *name;
    std::vector<op> ops;
};

// The shift by one keeps 0 free for "no patch". PLACE_MAPPED is 1 and is stored as 2;
// patch_address subtracts the one again. PLACE_NULL would give 1, a real patch that writes address
// 0. The largest result is PLACE_COUNT, which parse keeps unchanged because it reduces modulo
// PLACE_COUNT + 1.
uint8_t patch_of(user_place place) {
    return (uint8_t)(place + 1);
}

std::vector<seed> seeds() {
    const uint32_t USF = USER_SPACE_FILE, CT = CHANGE_TRACKING;
    std::vector<uint8_t> long_label = start_request(LIVE_MAJOR, LIVE_MINOR, USF, "/tmp/vsk-fuzz");
    // Done on the bytes because start_request would terminate the text. This fill covers the full
    // VSK_LABEL_SIZE and leaves no room for a terminator, while the base path below stops one byte
    // short of VSK_TEXT_SIZE.
    memset(long_label.data() + offsetof(snapshot_request, label), 'L', VSK_LABEL_SIZE);
    std::vector<uint8_t> long_base = start_request(LIVE_MAJOR, LIVE_MINOR, USF, "");
    memset(long_base.data() + offsetof(snapshot_request, backing_file), 'B', VSK_TEXT_SIZE - 1);
    std::vector<uint8_t> cut_start = start_request(LIVE_MAJOR, LIVE_MINOR, USF, "x");
    // append takes the length from the vector, so this size decides where the boundary falls:
    // PLACE_SHORT copies the record to rw_end() - 4000, and byte 4000 of the request is the first
    // inaccessible one.
    cut_start.resize(4000); // the rest of the record lies on an inaccessible page
    // The patch offsets 8 and 16 are written by hand and must follow the record layouts that
    // address_field describes. In list2_short_array the count is 16, but PLACE_SHORT points 100
    // bytes before the hole, so the array runs out partway. Operations within a seed depend on
    // their order: session_cycle starts a session first and then addresses it as number 2, while 1
    // stands for the live session and 99 for one that does not exist.
    return {
        {"version", {make(IOCTL_GET_VERSION, PLACE_MAPPED)}},
        {"version_read_only", {make(IOCTL_GET_VERSION, PLACE_READ_ONLY)}},
        {"version_short", {make(IOCTL_GET_VERSION, PLACE_SHORT, std::vector<uint8_t>(8))}},
        {"version_unmapped", {make(IOCTL_GET_VERSION, PLACE_UNMAPPED)}},
        {"version_kernel", {make(IOCTL_GET_VERSION, PLACE_KERNEL)}},
        {"count", {make(IOCTL_GET_VK_LIST_COUNT, PLACE_MAPPED)}},
        {"count_null", {make(IOCTL_GET_VK_LIST_COUNT, PLACE_NULL)}},
        {"list", {make(IOCTL_GET_VK_LIST, PLACE_MAPPED)}},
        {"list_short", {make(IOCTL_GET_VK_LIST, PLACE_SHORT, std::vector<uint8_t>(100))}},
        {"list_read_only", {make(IOCTL_GET_VK_LIST, PLACE_READ_ONLY)}},
        {"list2",
         {make(IOCTL_GET_VK_LIST2, PLACE_MAPPED, counted(3, 16), patch_of(PLACE_MAPPED), 8)}},
        {"list2_short_array",
         {make(IOCTL_GET_VK_LIST2, PLACE_MAPPED, counted(16, 16), patch_of(PLACE_SHORT), 8)}},
        {"list2_read_only_array",
         {make(IOCTL_GET_VK_LIST2, PLACE_MAPPED, counted(2, 16), patch_of(PLACE_READ_ONLY), 8)}},
        {"list2_negative", {make(IOCTL_GET_VK_LIST2, PLACE_MAPPED, counted(-1, 16))}},
        {"list2_huge", {make(IOCTL_GET_VK_LIST2, PLACE_MAPPED, counted(0x7fffffff, 16))}},
        {"list2_zero", {make(IOCTL_GET_VK_LIST2, PLACE_UNALIGNED, counted(0, 16))}},
        {"dev_path", {make(IOCTL_GET_DEV_PATH, PLACE_MAPPED, string_request_for(1))}},
        {"dev_path_none", {make(IOCTL_GET_DEV_PATH, PLACE_MAPPED, string_request_for(99))}},
        {"backing_file", {make(IOCTL_GET_BACKING_FILE, PLACE_MAPPED, string_request_for(1))}},
        {"backing_file_ro", {make(IOCTL_GET_BACKING_FILE, PLACE_READ_ONLY, string_request_for(1))}},
        {"session_error", {make(IOCTL_GET_SESSION_ERROR, PLACE_MAPPED, string_request_for(1))}},
        {"session_error_short",
         {make(IOCTL_GET_SESSION_ERROR, PLACE_SHORT, string_request_for(1))}},
        {"records",
         {make(IOCTL_GET_CHANGED_RECORDS, PLACE_MAPPED, counted(4, 24), patch_of(PLACE_MAPPED),
               16)}},
        {"records_v2",
         {make(IOCTL_GET_CHANGED_RECORDS_V2, PLACE_MAPPED, counted(4, 24), patch_of(PLACE_MAPPED),
               16)}},
        {"records_short_array",
         {make(IOCTL_GET_CHANGED_RECORDS_V2, PLACE_MAPPED, counted(64, 24), patch_of(PLACE_SHORT),
               16)}},
        {"records_ro_reply",
         {make(IOCTL_GET_CHANGED_RECORDS, PLACE_READ_ONLY, counted(1, 24), patch_of(PLACE_MAPPED),
               16)}},
        {"records_negative", {make(IOCTL_GET_CHANGED_RECORDS, PLACE_MAPPED, counted(-5, 24))}},
        {"records_zero", {make(IOCTL_GET_CHANGED_RECORDS_V2, PLACE_MAPPED, counted(0, 24))}},
        {"unblock", {make(IOCTL_UNBLOCK_CHANGE_RECORDS, PLACE_NULL)}},
        {"list_locks", {make(IOCTL_LIST_LOKCS, PLACE_NULL)}},
        {"error_cts", {make(IOCTL_ERROR_CTS, PLACE_NULL)}},
        {"set_cow_file", {make(IOCTL_SET_COW_FILE, PLACE_MAPPED, std::vector<uint8_t>(4104, 'f'))}},
        {"set_cow_file_unmapped", {make(IOCTL_SET_COW_FILE, PLACE_UNMAPPED)}},
        {"start_obsolete", {make(IOCTL_START_VK, PLACE_UNMAPPED)}},
        {"start",
         {make(IOCTL_START_VK2, PLACE_MAPPED,
               start_request(LIVE_MAJOR, LIVE_MINOR, USF | CT, "/tmp/vsk-fuzz"))}},
        {"start_read_only",
         {make(IOCTL_START_VK2, PLACE_READ_ONLY,
               start_request(LIVE_MAJOR, LIVE_MINOR, USF, "/tmp/vsk-fuzz"))}},
        {"start_short", {make(IOCTL_START_VK2, PLACE_SHORT, cut_start)}},
        {"start_snapshot_major",
         {make(IOCTL_START_VK2, PLACE_MAPPED, start_request(121, 1, USF, "/tmp/vsk-fuzz"))}},
        {"start_no_user_file",
         {make(IOCTL_START_VK2, PLACE_MAPPED,
               start_request(LIVE_MAJOR, LIVE_MINOR, 0, "/tmp/vsk-fuzz"))}},
        // Refused after its change tracking was attached, which stays.
        {"start_tracked_no_user_file",
         {make(IOCTL_START_VK2, PLACE_MAPPED,
               start_request(LIVE_MAJOR, LIVE_MINOR + 1, CT, "/tmp/vsk-fuzz"))}},
        {"start_no_device",
         {make(IOCTL_START_VK2, PLACE_MAPPED, start_request(LIVE_MAJOR, 9, USF, "/tmp/vsk-fuzz"))}},
        {"start_whole_disk",
         {make(IOCTL_START_VK2, PLACE_MAPPED, start_request(LIVE_MAJOR, 0, USF, "/tmp/vsk-fuzz"))}},
        {"start_long_label", {make(IOCTL_START_VK2, PLACE_MAPPED, long_label)}},
        {"start_long_base", {make(IOCTL_START_VK2, PLACE_MAPPED, long_base)}},
        {"stop_none", {make(IOCTL_STOP_VK, PLACE_MAPPED, session_request(99))}},
        {"stop_unmapped", {make(IOCTL_STOP_VK, PLACE_UNMAPPED)}},
        {"device_lookup",
         {make(IOCTL_GET_VK_DEV, PLACE_MAPPED, start_request(LIVE_MAJOR, LIVE_MINOR, 0, ""))}},
        {"device_lookup_ro",
         {make(IOCTL_GET_VK_DEV, PLACE_READ_ONLY, start_request(LIVE_MAJOR, LIVE_MINOR, 0, ""))}},
        {"thread_wait_live", {make(IOCTL_THREAD_WAIT_TIMEOUT, PLACE_MAPPED, session_request(1))}},
        {"thread_wait_none", {make(IOCTL_THREAD_WAIT_TIMEOUT, PLACE_MAPPED, session_request(99))}},
        {"no_thread_shutdown_live",
         {make(IOCTL_NO_THREAD_SHUTDOWN, PLACE_MAPPED, session_request(1))}},
        {"no_thread_shutdown_none",
         {make(IOCTL_NO_THREAD_SHUTDOWN, PLACE_MAPPED, session_request(99))}},
        {"run_io_thread_live",
         {make(IOCTL_RUN_IO_THREAD, PLACE_MAPPED, io_thread(1, 3, 65536), patch_of(PLACE_MAPPED),
               16)}},
        {"run_io_thread_none", {make(IOCTL_RUN_IO_THREAD, PLACE_MAPPED, io_thread(99, 3, 65536))}},
        {"run_io_thread_unmapped", {make(IOCTL_RUN_IO_THREAD, PLACE_UNMAPPED)}},
        {"store_extents_live",
         {make(IOCTL_SET_STORE_EXTENTS, PLACE_MAPPED, store_extents(1, 1, 131072),
               patch_of(PLACE_MAPPED), 16)}},
        {"store_extents_unmapped_array",
         {make(IOCTL_SET_STORE_EXTENTS, PLACE_MAPPED, store_extents(1, 4, 131072),
               patch_of(PLACE_UNMAPPED), 16)}},
        {"store_extents_too_many",
         {make(IOCTL_SET_STORE_EXTENTS, PLACE_MAPPED, store_extents(1, 1u << 20, 131072))}},
        {"request_fn_null", {make(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, PLACE_MAPPED, address(0))}},
        {"request_fn_bad", {make(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, PLACE_MAPPED, address(0x1234))}},
        {"request_fn_unmapped", {make(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, PLACE_UNMAPPED)}},
        {"ioprio_fn_bad", {make(IOCTL_SET_GET_TASK_IOPRIO_FN, PLACE_MAPPED, address(KERNEL_TEXT))}},
        {"unload", {make(IOCTL_UNLOAD, PLACE_NULL)}},
        {"unknown_size", {make(VSK_IOW(38, 8), PLACE_MAPPED)}},
        {"unknown_raw", {make(0x12345678, PLACE_MAPPED)}},
        {"session_cycle",
         {make(IOCTL_START_VK2, PLACE_MAPPED,
               start_request(LIVE_MAJOR, LIVE_MINOR, USF | CT, "/tmp/vsk-fuzz-2")),
          make(IOCTL_RUN_IO_THREAD, PLACE_MAPPED, io_thread(2, 3, 65536), patch_of(PLACE_MAPPED),
               16),
          make(IOCTL_THREAD_WAIT_TIMEOUT, PLACE_MAPPED, session_request(2)),
          make(IOCTL_GET_VK_LIST2, PLACE_MAPPED, counted(4, 16), patch_of(PLACE_MAPPED), 8),
          make(IOCTL_GET_SESSION_ERROR, PLACE_MAPPED, string_request_for(2)),
          make(IOCTL_LIST_LOKCS, PLACE_NULL),
          make(IOCTL_STOP_VK, PLACE_MAPPED, session_request(2))}},
        {"start_without_thread",
         {make(IOCTL_START_VK2, PLACE_MAPPED,
               start_request(LIVE_MAJOR, LIVE_MINOR, USF, "/tmp/vsk-fuzz-3")),
          make(IOCTL_NO_THREAD_SHUTDOWN, PLACE_MAPPED, session_request(2)),
          make(IOCTL_STOP_VK, PLACE_MAPPED, session_request(2))}},
        {"stop_live_then_unload",
         {make(IOCTL_STOP_VK, PLACE_MAPPED, session_request(1)), make(IOCTL_UNLOAD, PLACE_NULL),
          make(IOCTL_START_VK2, PLACE_MAPPED,
               start_request(LIVE_MAJOR, LIVE_MINOR, USF, "/tmp/vsk-fuzz"))}},
    };
}

} // namespace

// Exits with 2 for wrong usage and 1 when a file cannot be opened. The folder must already exist,
// as fopen does not create it.
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    for (const seed &s : seeds()) {
        // Operations are joined without a separator, since parse finds the next one from the
        // length field. One without patch or record takes 5 bytes: selector, where, patch and a
        // two-byte length. It takes 9 when the command is not in fuzz_commands and follows
        // RAW_COMMAND in full.
        std::string data;
        for (const op &o : s.ops)
            append(data, o);
        std::string path = std::string(argv[1]) + "/" + s.name;
        // Mode "wb" empties an existing file, so a repeated run replaces the seeds of the same
        // names and leaves other files in the folder alone.
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) {
            // The first failure ends the run; seeds written before it stay in the folder.
            perror(path.c_str());
            return 1;
        }
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    return 0;
}
