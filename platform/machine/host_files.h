// SPDX-License-Identifier: GPL-2.0
// Host files that a machine is built from: scratch directories, and private
// copies of disk images, so that a disk of the machine can start from an
// image file without ever writing to it.
#pragma once

#include <cstdint>
#include <string>

namespace machine {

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

} // namespace machine
