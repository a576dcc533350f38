// SPDX-License-Identifier: GPL-2.0
#include "tools/manifest.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vsk {

namespace {

// Writes and reads the text manifest that stands beside an image. manifest_text puts out the head
// lines in a fixed order, one hash line per chunk and a SHA-256 over all of that. parse_manifest
// checks the first line and that sum before it takes any field, then reads the head through
// head_reader in the same order, so a change of key or order has to be made in both. read_manifest
// adds the file access and a size limit.
constexpr const char *hash_name = "xxh3-128";
// A manifest of a 16 TiB image at 1 MiB chunks holds 16 Mi lines; anything
// far beyond that is not one.
constexpr uint64_t max_manifest_bytes = 1ULL << 30;

std::string hex_bytes(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// Exactly 16 digits fill the 64 bits, so the shift drops nothing. Capitals are refused, as hex_of
// writes lowercase. On a bad digit v is left partly filled.
bool parse_hex64(const std::string &s, uint64_t &v) {
    if (s.size() != 16)
        return false;
    v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        v = v << 4 | (uint64_t)d;
    }
    return true;
}

bool is_sha256_hex(const std::string &s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool parse_u64(const std::string &s, uint64_t &v) {
    // The largest number of 19 digits is below 2^64, so stoull cannot throw for range; one of 20
    // digits is refused even where it would fit.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = std::stoull(s);
    return true;
}

// The lines of a manifest's head, "KEY VALUE", in their fixed order.
class head_reader {
  public:
    head_reader(std::istringstream &in, const std::string &where) : in_(in), where_(where) {}
    std::string text(const char *key) {
        std::string line;
        // The space after the key keeps "image" from matching an "image_bytes" line.
        std::string prefix = std::string(key) + " ";
        if (!std::getline(in_, line) || line.rfind(prefix, 0) != 0)
            fail(std::string("no ") + key + " line where it belongs");
        return line.substr(prefix.size());
    }
    uint64_t number(const char *key) {
        uint64_t v = 0;
        std::string t = text(key);
        if (!parse_u64(t, v))
            fail(std::string(key) + " '" + t + "' is not a number");
        return v;
    }
    [[noreturn]] void fail(const std::string &why) const {
        throw manifest_error(where_ + " is not a whole vsk manifest: " + why);
    }

  private:
    std::istringstream &in_;
    const std::string &where_;
};

} // namespace

std::string hex_of(const chunk_hash &h) {
    // Two halves of 16 digits and the terminating null. The zero padding keeps each half at its
    // full width, which parse_manifest relies on to split the line.
    char buf[33];
    snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)h.high,
             (unsigned long long)h.low);
    return buf;
}

std::string sha256_hex(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1)
        throw run_error("libcrypto: SHA-256 failed");
    return hex_bytes(md, n);
}

std::string manifest_path(const std::string &image) {
    return image + manifest_suffix;
}

std::string manifest_text(const image_manifest &m) {
    std::ostringstream o;
    o << manifest_magic << "\n"
      << "image " << m.image << "\n"
      << "image_bytes " << m.image_bytes << "\n"
      << "device " << m.device << "\n"
      << "session " << m.session_id << "\n"
      << "snapshot_time " << m.snapshot_time << "\n"
      << "snapshot_started " << m.snapshot_started << "\n"
      << "copy_finished " << m.copy_finished << "\n"
      << "block_size " << m.block_size << "\n"
      << "chunk_bytes " << m.chunk_bytes << "\n"
      << "hash " << hash_name << "\n"
      << "base " << (m.incremental() ? m.base_sha256 + " " + m.base_path : "none") << "\n"
      << "chunks " << m.chunks.size() << "\n";
    for (const chunk_hash &h : m.chunks)
        o << hex_of(h) << "\n";
    std::string body = o.str();
    // The sum covers body with its last line break, so parse_manifest has to cut the text at the
    // same place.
    return body + "sha256 " + sha256_hex(body) + "\n";
}

loaded_manifest parse_manifest(const std::string &text, const std::string &where) {
    loaded_manifest lm;
    image_manifest &m = lm.m;
    // Starting at size - 2 steps over the final line break and finds the one before the last line:
    // in "a\nb\n" the search starts at 2 and finds 1, so body is "a\n" and tail "b\n".
    size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    std::string tail = last == std::string::npos ? "" : text.substr(last + 1);
    std::string body = last == std::string::npos ? "" : text.substr(0, last + 1);
    if (text.rfind(std::string(manifest_magic) + "\n", 0) != 0)
        throw manifest_error(where + " is not a vsk manifest (version 1)");
    // Once the prefix has matched, tail is not empty and back() is valid; with its line break it
    // has at least 8 characters, so size() - 8 does not wrap.
    if (tail.rfind("sha256 ", 0) != 0 || tail.back() != '\n' ||
        !is_sha256_hex(tail.substr(7, tail.size() - 8)))
        throw manifest_error(where + " is damaged: it does not end in its SHA-256 line");
    lm.sha256 = tail.substr(7, 64);
    if (sha256_hex(body) != lm.sha256)
        throw manifest_error(where + " is damaged: its contents do not match its SHA-256");
    std::istringstream in(body);
    std::string line;
    // Passes over the first line, checked above, so that head_reader begins at "image".
    std::getline(in, line);
    head_reader h(in, where);
    m.image = h.text("image");
    m.image_bytes = h.number("image_bytes");
    m.device = h.text("device");
    m.session_id = (int)h.number("session");
    std::string when = h.text("snapshot_time");
    uint64_t secs = 0;
    // parse_u64 takes digits alone, so a minus sign is split off here and put back below. For an
    // empty value when[0] is the null character, and parse_u64 then refuses the empty string.
    if (!parse_u64(when[0] == '-' ? when.substr(1) : when, secs))
        h.fail("snapshot_time '" + when + "' is not a number");
    m.snapshot_time = when[0] == '-' ? -(int64_t)secs : (int64_t)secs;
    m.snapshot_started = h.text("snapshot_started");
    m.copy_finished = h.text("copy_finished");
    m.block_size = (uint32_t)h.number("block_size");
    m.chunk_bytes = h.number("chunk_bytes");
    // Zero has to be refused before chunk_count divides by it.
    if (m.chunk_bytes == 0 || m.chunk_bytes % 512)
        h.fail("chunk_bytes " + std::to_string(m.chunk_bytes));
    if (std::string hash = h.text("hash"); hash != hash_name)
        h.fail("hash " + hash + " (this vsk knows " + hash_name + ")");
    std::string base = h.text("base");
    if (base != "none") {
        // 64 digits, a space and at least one character of path make 66.
        if (base.size() < 66 || base[64] != ' ' || !is_sha256_hex(base.substr(0, 64)))
            h.fail("base '" + base + "'");
        m.base_sha256 = base.substr(0, 64);
        m.base_path = base.substr(65);
    }
    uint64_t count = h.number("chunks");
    // Checked before the reserve, so a count that disagrees with the head's sizes allocates
    // nothing. A part chunk counts as one: 2.5 MiB in chunks of 1 MiB gives 3.
    if (count != image_manifest::chunk_count(m.image_bytes, m.chunk_bytes))
        h.fail(std::to_string(count) + " chunks for " + std::to_string(m.image_bytes) + " bytes");
    m.chunks.reserve(count);
    while (std::getline(in, line)) {
        chunk_hash c;
        // The high half comes first, as hex_of writes it. A blank line fails on its length.
        if (line.size() != 32 || !parse_hex64(line.substr(0, 16), c.high) ||
            !parse_hex64(line.substr(16), c.low))
            h.fail("chunk hash line " + std::to_string(m.chunks.size()) + " '" + line + "'");
        m.chunks.push_back(c);
    }
    // The loop runs to the end of body whatever count says, so both missing and surplus hash lines
    // end up here.
    if (m.chunks.size() != count)
        h.fail(std::to_string(m.chunks.size()) + " chunk hashes, not " + std::to_string(count));
    return lm;
}

loaded_manifest read_manifest(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw manifest_error("no manifest " + path);
    f.seekg(0, std::ios::end);
    auto size = (uint64_t)f.tellg();
    // Tested before the string is allocated. A failed tellg gives -1, which is huge as uint64_t
    // and is refused here too.
    if (size > max_manifest_bytes)
        throw manifest_error(path + " is not a vsk manifest (" + std::to_string(size) + " bytes)");
    f.seekg(0);
    std::string text(size, '\0');
    if (!f.read(text.data(), (std::streamsize)size))
        throw manifest_error("cannot read " + path);
    return parse_manifest(text, path);
}

std::string utc_now() {
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0.
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)ms.count());
    return buf;
}

} // namespace vsk
