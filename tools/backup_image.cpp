// SPDX-License-Identifier: GPL-2.0
#include "tools/backup_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/host_files.h"
#include "tools/errors.h"

namespace vsk {

namespace {

// Builds a full or incremental image in a partial file along with a manifest of chunk hashes,
// checks it, and puts both in place. The copy functions fill an image_copy whose written list says
// which chunks came from the snapshot. Verification uses that list to choose what to read back
// and, for an incremental, which chunks to hold against the base. Committing comes last, since it
// completes the manifest and publishes the files.
image_manifest manifest_of(const snapshot_facts &snap) {
    image_manifest m;
    m.image_bytes = snap.device_bytes;
    m.device = snap.device;
    m.session_id = snap.session_id;
    m.snapshot_time = snap.snapshot_time;
    m.snapshot_started = snap.snapshot_started;
    m.block_size = snap.block_size;
    return m;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), (std::streamsize)text.size());
    // Flushed before the test, so that a write error still held back by the stream's buffer is
    // noticed.
    f.flush();
    if (!f)
        throw run_error("cannot write " + path);
}

} // namespace

image_copy copy_full_image(const system_calls &sys, const std::string &node,
                           const snapshot_facts &snap, const std::string &partial, progress &prog) {
    image_copy img;
    img.manifest = manifest_of(snap);
    img.copy = copy_device(sys, node, snap.device_bytes, partial, prog, &img.manifest.chunks);
    img.manifest.copy_finished = utc_now();
    // Every chunk index is listed, which makes verify_image_copy read the whole image back.
    for (uint64_t i = 0; i < img.manifest.chunks.size(); i++)
        img.written.push_back(i);
    return img;
}

incremental_base load_base(const std::string &path, const std::string &device,
                           uint64_t device_bytes) {
    incremental_base b;
    b.path = path;
    try {
        b.manifest = read_manifest(manifest_path(path));
    } catch (const manifest_error &e) {
        throw usage_error("--base " + path + " cannot be built on: " + e.what() +
                          " (a full backup makes a new base)");
    }
    const image_manifest &m = b.manifest.m;
    // The device's number and size, as the journal tells a device (its path may differ).
    auto number = [](const std::string &id) { return id.substr(0, id.find(' ')); };
    if (number(m.device) != number(device) || m.image_bytes != device_bytes ||
        m.chunk_bytes != manifest_chunk_bytes)
        throw usage_error("--base " + path + ": its manifest is of " + m.device + " (" +
                          std::to_string(m.image_bytes) + " bytes in chunks of " +
                          std::to_string(m.chunk_bytes) + "), not of " + device);
    return b;
}

image_copy copy_incremental_image(const system_calls &sys, const std::string &node,
                                  const snapshot_facts &snap, const incremental_base &base,
                                  const std::vector<sector_range> &ranges,
                                  const std::string &partial, progress &prog) {
    image_copy img;
    img.manifest = manifest_of(snap);
    img.manifest.base_sha256 = base.manifest.sha256;
    img.manifest.base_path = std::filesystem::absolute(base.path).lexically_normal().string();
    const std::vector<chunk_hash> &base_hashes = base.manifest.m.chunks;
    // Starts from the base's hashes, so chunks outside the ranges keep theirs while copy_chunks
    // replaces those of the chunks it reads.
    img.manifest.chunks = base_hashes;
    std::vector<uint64_t> written = chunks_of(ranges, snap.device_bytes);

    unlink(partial.c_str());
    prog.start("copying " + base.path, 0, progress_unit::none);
    vsk::private_copy(base.path, partial); // a reflink where the file system has them
    prog.finish();
    chmod(partial.c_str(), 0644);
    img.copy =
        copy_chunks(sys, node, written, snap.device_bytes, partial, img.manifest.chunks, prog);
    img.manifest.copy_finished = utc_now();

    // Only a pointer is kept, so the caller's base must outlive the returned image_copy and its
    // verification.
    img.base = &base;
    img.written = std::move(written);
    return img;
}

void verify_image_copy(image_copy &img, const std::string &partial, progress &prog) {
    const image_manifest &m = img.manifest;
    backup_verification &v = img.verification;
    v.written_chunks = img.written.size();
    chunk_check c =
        check_chunks(partial, m.image_bytes, m.chunk_bytes, m.chunks, &img.written,
                     img.base ? "reading the written chunks back" : "reading the image back",
                     "differs from what was read from the snapshot device", prog);
    v.read_back_chunks = c.chunks;
    v.read_back_bytes = c.bytes;
    v.read_back_seconds = c.seconds;
    // A full image inherits nothing, so the read-back above already covered it.
    if (!img.base)
        return;
    const incremental_base &base = *img.base;
    v.incremental = true;
    v.level = base.level;
    v.seed = base.seed;
    std::vector<uint64_t> inherited;
    // Walks both sequences once, which relies on written being in ascending order: with 5 chunks
    // and written {1, 3}, inherited becomes {0, 2, 4}.
    for (uint64_t i = 0, w = 0; i < m.chunks.size(); i++) {
        if (w < img.written.size() && img.written[w] == i)
            w++;
        else
            inherited.push_back(i);
    }
    v.inherited_chunks = inherited.size();
    std::vector<uint64_t> check = base.level == inherited_check::full
                                      ? inherited
                                      : sample_of(inherited, inherited_sample_chunks, base.seed);
    try {
        // Reads the partial file but compares with the base's own hashes. These chunks were not
        // rewritten from the snapshot, so a mismatch is reported as damage to the base.
        chunk_check ic =
            check_chunks(partial, m.image_bytes, m.chunk_bytes, base.manifest.m.chunks, &check,
                         "checking the base's chunks", "differs from the base's manifest", prog);
        v.inherited_checked = ic.chunks;
        v.inherited_seconds = ic.seconds;
    } catch (const chunk_mismatch &e) {
        throw run_error("--base " + base.path + " is damaged: the chunk at byte " +
                        std::to_string(e.offset) +
                        " differs from its manifest; nothing was written (a full backup makes a "
                        "new base)" +
                        (base.level == inherited_check::sample
                             ? "; found in the sample of seed " + std::to_string(base.seed)
                             : std::string()));
    }
}

std::string commit_image(atomic_output &out, const std::string &out_path, image_copy &img) {
    namespace fs = std::filesystem;
    // The name must be set before the text is made, as the text and its hash are built from the
    // manifest.
    img.manifest.image = fs::path(out_path).filename().string();
    std::string mpath = manifest_path(out_path), text = manifest_text(img.manifest);
    atomic_output mf(mpath);
    // Written before the old manifest is removed or the image renamed, so a failure here leaves
    // the earlier pair as it was.
    write_text(mf.partial_path(), text);
    std::error_code ec;
    fs::remove(mpath, ec); // an older image's: it must never stand beside this one
    out.commit();
    mf.commit();
    img.verification.manifest = mpath;
    // The hash is the 64 characters before the text's final one: in a text of 1000 characters it
    // starts at index 935 and ends at 998.
    img.verification.manifest_sha256 = text.substr(text.size() - 65, 64);
    return img.verification.manifest_sha256;
}

} // namespace vsk
