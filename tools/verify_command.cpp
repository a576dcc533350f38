// SPDX-License-Identifier: GPL-2.0
// vsk verify: an image (and with --chain every base under it) read from the
// disk and checked against its manifest; each link of a chain by the SHA-256
// of the base's manifest its incremental names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/report.h"
#include "tools/verify.h"

namespace vsk {

namespace {

// Links followed at most: far beyond any chain of daily incrementals.
constexpr int max_chain = 100000;

struct verified_image {
    std::string image;
    loaded_manifest manifest;
    chunk_check checked;
};

// An empty error is what marks success, for the report and the exit status alike. After a failure,
// images still holds those that passed before it.
struct verify_report {
    std::vector<verified_image> images;
    std::string error;
    std::optional<uint64_t> bad_offset; // of the first chunk that differs
};

// stat follows symbolic links, so a link to a regular file is accepted, while a directory or a
// device node is refused.
void check_regular(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw usage_error(path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw usage_error(path + ": not a regular file");
}

// Walks from the given image down to its bases. child and want_sha carry the previous image's path
// and the manifest hash it names for its base; an empty child marks the first pass, which has no
// link to check.
void verify_chain(const verify_options &o, verify_report &r, progress &prog) {
    std::string image = o.image, child, want_sha;
    for (int depth = 0;; depth++) {
        // Base paths come from manifests and could lead back to an earlier image; this count
        // bounds the walk.
        if (depth == max_chain)
            throw run_error("the chain is longer than " + std::to_string(max_chain) +
                            " images: it loops");
        struct stat st {};
        // Tested for bases so that the message can name the incremental that needs the file. The
        // first image has already been through check_regular.
        if (!child.empty() && stat(image.c_str(), &st) != 0)
            throw run_error("the base " + image + " of " + child + " is missing");
        verified_image v{image, read_manifest(manifest_path(image)), {}};
        // A base replaced by a newer backup of the same name would match its own manifest, yet not
        // be what the incremental was made on. Comparing hashes before check_chunks finds this
        // without reading the image.
        if (!child.empty() && v.manifest.sha256 != want_sha)
            throw run_error("the chain is broken at " + image + ": its manifest (sha256 " +
                            v.manifest.sha256 + ") is not the one " + child +
                            " was made on (sha256 " + want_sha + ")");
        const image_manifest &m = v.manifest.m;
        v.checked = check_chunks(image, m.image_bytes, m.chunk_bytes, m.chunks, nullptr,
                                 "verifying " + image, "differs from its manifest", prog);
        // Reached only when every chunk matched, since check_chunks throws otherwise.
        r.images.push_back(v);
        if (!o.chain || !m.incremental())
            return;
        // child must take the path before image is overwritten with the base's.
        child = image;
        want_sha = m.base_sha256;
        image = base_image_of(image, m);
    }
}

// verified and exit_status both follow from the error text, the same test run_verify uses for its
// return value. Values that do not apply, such as the base of a full image, are null and keep
// their keys.
nlohmann::json report_json(const verify_options &o, const verify_report &r) {
    nlohmann::json j = report_head("verify");
    nlohmann::json images = nlohmann::json::array();
    for (const verified_image &v : r.images) {
        const image_manifest &m = v.manifest.m;
        images.push_back({
            {"image", v.image},
            {"manifest_sha256", v.manifest.sha256},
            {"device", m.device},
            {"session_id", m.session_id},
            {"snapshot_started", m.snapshot_started},
            {"image_bytes", m.image_bytes},
            {"chunk_bytes", m.chunk_bytes},
            {"chunks", m.chunks.size()},
            {"chunks_checked", v.checked.chunks},
            {"bytes_read", v.checked.bytes},
            {"seconds", v.checked.seconds},
            {"base", m.incremental() ? nlohmann::json(m.base_path) : nlohmann::json()},
            {"base_manifest_sha256", text_or_null(m.base_sha256)},
        });
    }
    j.update({
        {"image", o.image},
        {"chain", o.chain},
        {"images", images},
        {"verified", r.error.empty()},
        {"bad_chunk_offset", r.bad_offset ? nlohmann::json(*r.bad_offset) : nlohmann::json()},
        {"error", text_or_null(r.error)},
        {"exit_status", r.error.empty() ? exit_ok : exit_failed},
    });
    return j;
}

void print_report(const verify_options &o, const verify_report &r, std::ostream &out) {
    out << "vsk verify: " << o.image << (o.chain ? " and its chain" : "") << "\n";
    text_table t;
    for (const verified_image &v : r.images) {
        const image_manifest &m = v.manifest.m;
        t.row({v.image, human_bytes(v.checked.bytes) + " in " + human_seconds(v.checked.seconds) +
                            ", " + std::to_string(v.checked.chunks) + " of " +
                            std::to_string(m.chunks.size()) +
                            " chunks match its manifest (sha256 " + v.manifest.sha256 + ")"});
        // The empty first cell makes this a second line under the same image.
        t.row({"", std::string(m.incremental() ? "incremental on " + m.base_path : "full image") +
                       "; " + m.device + ", session " + std::to_string(m.session_id) +
                       ", snapshot " + m.snapshot_started});
    }
    t.print(out);
    if (r.error.empty())
        out << "verified: every chunk of " << r.images.size()
            << (r.images.size() == 1 ? " image" : " images")
            << " read from the disk and matching its manifest\n";
    else
        out << "NOT verified: " << r.error << "\n";
}

} // namespace

// check_regular stands outside the try, so a bad path leaves as a usage_error with no report.
// Failures found later are recorded in r and reported, together with the images that had already
// passed.
int run_verify(const verify_options &o, std::ostream &out, std::ostream &err) {
    check_regular(o.image);
    verify_report r;
    // Progress goes to err, which leaves out to the report, so JSON output stays parseable.
    progress prog(progress_wanted(o.json, STDERR_FILENO), err);
    try {
        verify_chain(o, r, prog);
    } catch (const chunk_mismatch &e) {
        r.error = e.what();
        // This handler comes before the general one, which keeps the text but not the offset.
        r.bad_offset = e.offset;
    } catch (const interrupted &) {
        // Rethrown so that an interrupt ends the run without a report and is not recorded as a
        // failed verification.
        throw;
    } catch (const std::exception &e) {
        r.error = e.what();
    }
    if (o.json)
        out << report_json(o, r).dump(2) << "\n";
    else
        print_report(o, r, out);
    return r.error.empty() ? exit_ok : exit_failed;
}

} // namespace vsk
