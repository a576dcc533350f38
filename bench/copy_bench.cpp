// SPDX-License-Identifier: GPL-2.0
// The copy out of a device into an image file with and without the chunk
// hashes of its manifest, the hash alone, and the read-back of an image
// against its hashes. The device is a host file of random bytes in the page
// cache, so the copy runs at memory speed and the hashes' share is at its
// largest; compare the two copy rows of a run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/test_session.h"
#include "tools/backup_image.h"
#include "tools/copy.h"
#include "tools/verify.h"

namespace {

constexpr uint64_t copy_bench_bytes = 256ULL << 20;
constexpr uint64_t device_bytes = copy_bench_bytes;

// A device file of random bytes, made once and removed at exit.
struct random_device_file {
    explicit random_device_file(uint64_t device_bytes = copy_bench_bytes)
        : path(make_temp_file("vsk_copy_bench_dev")) {
        std::mt19937_64 rng(1);
        std::vector<uint64_t> buf(1 << 17);
        std::ofstream f(path, std::ios::binary);
        for (uint64_t done = 0; done < device_bytes; done += buf.size() * 8) {
            for (uint64_t &w : buf)
                w = rng();
            f.write(reinterpret_cast<const char *>(buf.data()), (std::streamsize)(buf.size() * 8));
        }
    }
    ~random_device_file() { unlink(path.c_str()); }
    std::string path;
};

const std::string &device_file() {
    static const random_device_file file;
    return file.path;
}

void BM_copy_device(benchmark::State &state) {
    bool hashed = state.range(0) != 0;
    std::string out = make_temp_file("vsk_copy_bench_out");
    std::ostringstream sink;
    vsk::progress quiet(false, sink);
    std::vector<vsk::chunk_hash> hashes;
    for (auto _ : state)
        vsk::copy_device(vsk::host_calls(), device_file(), device_bytes, out, quiet,
                         hashed ? &hashes : nullptr);
    state.SetBytesProcessed((int64_t)(state.iterations() * device_bytes));
    state.SetLabel(hashed ? "with hashes" : "without hashes");
    unlink(out.c_str());
}
BENCHMARK(BM_copy_device)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_hash_chunk(benchmark::State &state) {
    std::vector<char> buf(vsk::manifest_chunk_bytes, 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(vsk::hash_chunk(buf.data(), buf.size()));
    state.SetBytesProcessed((int64_t)(state.iterations() * buf.size()));
}
BENCHMARK(BM_hash_chunk);

// An incremental of a 1 GiB device with 1 % of its chunks changed, on a full
// image of it: the copy of the base, the changed chunks, their read-back and
// the check of the inherited chunks, a sample (0) or every one (1).
void BM_incremental(benchmark::State &state) {
    constexpr uint64_t bytes = 1ULL << 30;
    static const random_device_file dev(bytes);
    std::ostringstream sink;
    vsk::progress quiet(false, sink);
    std::string base = make_temp_file("vsk_copy_bench_base"),
                incr = make_temp_file("vsk_copy_bench_incr");
    vsk::snapshot_facts snap{"8:0 1073741824 /dev/sda", bytes, 1, 0, vsk::utc_now(), 4096};
    vsk::incremental_base b;
    b.path = base;
    b.manifest.m = vsk::copy_full_image(vsk::host_calls(), dev.path, snap, base, quiet).manifest;
    b.manifest.sha256 = std::string(64, '0');
    b.level = state.range(0) ? vsk::inherited_check::full : vsk::inherited_check::sample;
    b.seed = 1;
    std::vector<vsk::sector_range> ranges;
    for (uint64_t c = 0; c < 1024; c += 100)
        ranges.push_back({c * 2048 + 8, 8});
    vsk::backup_verification v;
    for (auto _ : state) {
        vsk::image_copy img =
            vsk::copy_incremental_image(vsk::host_calls(), dev.path, snap, b, ranges, incr, quiet);
        vsk::verify_image_copy(img, incr, quiet);
        v = img.verification;
    }
    state.counters["read_back_s"] = v.read_back_seconds;
    state.counters["inherited_s"] = v.inherited_seconds;
    state.counters["inherited_checked"] = (double)v.inherited_checked;
    state.SetLabel(state.range(0) ? "--verify full" : "sample");
    unlink(base.c_str());
    unlink(incr.c_str());
}
BENCHMARK(BM_incremental)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read-back after a copy: sync, the cached pages dropped, every chunk
// read from the disk and hashed.
void BM_read_back(benchmark::State &state) {
    std::string out = make_temp_file("vsk_copy_bench_out");
    std::ostringstream sink;
    vsk::progress quiet(false, sink);
    std::vector<vsk::chunk_hash> hashes;
    vsk::copy_device(vsk::host_calls(), device_file(), device_bytes, out, quiet, &hashes);
    for (auto _ : state)
        vsk::check_chunks(out, device_bytes, vsk::manifest_chunk_bytes, hashes, nullptr, "bench",
                          "differs", quiet);
    state.SetBytesProcessed((int64_t)(state.iterations() * device_bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_read_back)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
