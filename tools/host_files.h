// SPDX-License-Identifier: GPL-2.0
// Host files the tool works with: scratch directories, and private copies of
// disk images (a model machine's disk starts from one without ever writing to
// the image; an incremental image starts as a copy of its base).
#pragma once

#include <cstdint>
#include <string>

namespace vsk {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by
// the destructor unless keep() was called. Throws std::system_error.
class temp_dir {
  public:
    explicit temp_dir(const std::string &prefix);
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// Copies src to a new file dst (which must not exist), opening src read-only:
// a reflink where the host file system offers one, else a copy of src's data
// extents that leaves its holes as holes. Throws std::system_error.
void private_copy(const std::string &src, const std::string &dst);

// Bytes of host storage a file occupies (its allocated blocks).
uint64_t allocated_bytes(const std::string &path);

} // namespace vsk
