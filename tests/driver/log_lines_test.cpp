// SPDX-License-Identifier: GPL-2.0
// Every log line the driver is documented to write appears verbatim in its
// sources (typos included), so that a tool matching the kernel log finds it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The format strings as the driver stores them, each with the module prefix.
const char *const DOCUMENTED_LINES[] = {
    "%s: ERROR: ",
    "%s: INFO: ",
    "%s: ERROR: Failed to initialize spbm slabs!",
    "%s: ERROR: Could not initialize submit_bio hash!",
    "%s: ERROR: Could not create tkr record cache.",
    "%s: ERROR: could not register char device",
    "%s: INFO: vsk driver loaded: %d.%d.%d %d, NR_CPUS: %d",
    "%s: ERROR: failed to initialize vsk driver",
    "%s: ERROR: could not stop all vsk sessions!",
    "%s: INFO: vsk driver has been shutdown.",
    "%s: INFO: a disk keeps the driver's resting table: the module stays loaded until reboot; new "
    "sessions are accepted again.",
    "%s: INFO: driver unloaded.",
    "%s: ERROR: Driver is currently not accepting new Voskel sessions request.",
    "%s: ERROR: The voskel or tkr-agent making this snapshot request is out of date. Please update "
    "to the latest version.",
    "%s: ERROR: Could not copy version info to user space.",
    "%s: ERROR: ioctl command not found.",
    "%s: ERROR: Could not allocate kernel snapshot request.",
    "%s: ERROR: Could not copy snapshot request from user space.",
    "%s: ERROR: Could not copy snapshot request to user space.",
    "%s: ERROR: Could not allocate string.",
    "%s: ERROR: Could not copy string request from user space.",
    "%s: ERROR: Could not copy string erquest to user space.",
    "%s: ERROR: Could not allocate session list.",
    "%s: ERROR: Could not copy session list requset from user space.",
    "%s: ERROR: Could not copy session list to user space.",
    "%s: ERROR: Could not allocate set file request.",
    "%s: ERROR: Could not copy set file requset from user space.",
    "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!",
    "%s: ERROR: Can not take snapshot of Voskel Device!",
    "%s: ERROR: Backing file `%s' is already in use by another active session.",
    "%s: ERROR: could not create new session for device:(%d,%d).",
    "%s: INFO: starting new session on device:(%d,%d).",
    "%s: INFO: session started for device:(%d,%d) with session id: vsk%d",
    "%s: ERROR: could not start new session for device:(%d,%d).",
    "%s: ERROR: Can not stop mounted vsk session vsk%d, please unmount and try again.",
    "%s: INFO: stopping vsk session vsk%d.",
    "%s: INFO: vsk session vsk%d stopped.",
    "%s: INFO: failed to get (%d, %d) block device: %ld",
    "%s: ERROR: Backing thread for session %d did not start after %d msecs!",
    "%s: ERROR: voskel session vsk%d had no threads running, shutting down!",
    "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d",
    "%s: ERROR: could not copy default_request_fn_addr from user space.",
    "%s: ERROR: could not copy get_task_ioprio_addr from user space.",
    "%s: ERROR: invalid default request function address",
    "%s: ERROR: invalid __get_task_ioprio function address",
    "%s: ERROR: invalid default request fn (%s) instead of (%s)",
    "%s: ERROR: invalid get_task_ioprio fn (%s) instead of (%s)",
    "%s: INFO: setting default request function",
    "%s: INFO: setting get_task_ioprio function",
    "%s: ERROR: Could not allocate session node!",
    "%s: ERROR: could not get block device info for (%d,%d), please check that the device is "
    "mounted: %ld",
    "%s: ERROR: please check that the device (%d,%d) is mounted!",
    "%s: ERROR: can not snapshot zoned device (%d,%d).",
    "%s: ERROR: could not allocate new cow session for (%d,%d).",
    "%s: ERROR: could not allocate error message storage!",
    "%s: ERROR: cound not allocate thread info storage for (%d,%d).",
    "%s: ERROR: could not allocate snap info storage for (%d,%d).",
    "%s: ERROR: could not allocate other info storage for (%d,%d).",
    "%s: ERROR: could not get disk capacity from the disk for (%d,%d).",
    "%s: ERROR: could not get saved submit_bio container for device!",
    "%s: ERROR: could not allocate the bio set pool!",
    "%s: ERROR: could not create em for (%d,%d).",
    "%s: ERROR: could not create copying spbm for (%d,%d).",
    "%s: ERROR: could not create cowed spbm for (%d,%d).",
    "%s: ERROR: could not create reading spbm for (%d,%d).",
    "%s: ERROR: could not allocate io thread info for (%d,%d).",
    "%s: ERROR: could not create new change tracking session for device:(%d,%d).",
    "%s: INFO: Found old chage tracking with stale ssb!",
    "%s: INFO: Attempting to unmapp stale ssb!",
    "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]",
    "%s: ERROR: could not get block device for device (%d,%d).",
    "%s: ERROR: could not get saved submit_bio container for device (%d,%d).",
    "%s: ERROR: could not set submit_bio for new session on device (%d,%d)",
    "%s: ERROR: could not thaw block device (%d,%d).",
    "%s: ERROR: Error: USER_SPACE_FILE was not set!",
    "%s: ERROR: could not set up clone device for device (%d,%d)",
    "%s: ERROR: could not set submit_bio to original submit_bio for device (%d,%d)",
    "%s: ERROR: %s: cs == NULL!",
    "%s: ERROR: no disk found!",
    "%s: ERROR: failed to allocate saved_sb, size: %lu.",
    "%s: ERROR: failed to allocate fops for saved_sb, size: %lu.",
    "%s: ERROR: Freeing of saved submit_bio while mapped present is not allowed!",
    "%s: ERROR: can not start mapping: no container allocated for saving submit_bio!",
    "%s: ERROR: can not start mapping: no submit_bio provided for handling cow data",
    "%s: ERROR: can not start mapping: no block device",
    "%s: INFO: using parent block device for mapping",
    "%s: ERROR: can not start mapping: no disk",
    "%s: ERROR: can not start mapping: no block-layer submit routine (blk_mq_submit_bio) handed "
    "over for multi-queue device (%d,%d)",
    "%s: INFO: starting mapping submit_bio with mismatched device numbers (%llu,%llu) -> (%d,%d).",
    "%s: INFO: mapping unchanged",
    "%s: INFO: new mapping differs from old",
    "%s: INFO: restarting mapping",
    "%s: INFO: no earlier mapping found. starting mapping",
    "%s: INFO: failed to get (%d, %d) block device",
    "%s: INFO: failed to unset submit_bio, device (%d,%d) is offline",
    "%s: INFO: not resetting mapping because mapping has changed on device (%d,%d)!",
    "%s: INFO: Flushing devices (%llu,%llu)->(%llu)",
    "%s: INFO: Done flushing devices.",
    "%s: ERROR: submit_bio undefined for null disk!",
    "%s: ERROR: Could not find saved submit_bio for device (%d,%d)",
    "%s: ERROR: Failed to allocate submit_bio hash, size: %lu.",
    "%s: ERROR: Failed to set cow bit!",
    "%s: ERROR: failed to get default request fn for device, incrementals would fail",
    "%s: ERROR: COPY_BIO: Failed to allocate bio",
    "%s: ERROR: COPY_BIO: Failed to allocate cbi.",
    "%s: ERROR: COPY_BIO: Failed to allocate page!",
    "%s: ERROR: COPY_BIO: Failed to add page!",
    "%s: ERROR: Failed to set cowed bit on endIO!",
    "%s: ERROR: could not add thread!",
    "%s: ERROR: %s Error!",
    "%s: ERROR: Could not copy request from user space.",
    "%s: ERROR: Could not allocate cru.",
    "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.",
    "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.",
    "%s: ERROR: could not register clone device driver.",
    "%s: ERROR: max %d writers supported",
    "%s: ERROR: %s: failed to alloc_disk",
    "%s: ERROR: could not create new replica for device (%d,%d).",
    "%s: ERROR: [%d] not found in replicas",
    "%s: INFO: Shutdown request %d on vsk%d with %d users and %d tkr users.",
    "%s: INFO: Open where disk do not match!",
    "%s: ERROR: Open where clone does not match!",
    "%s: INFO: denying open on pid: %d, comm: %s",
    "%s: INFO: Open without clone!",
    "%s: ERROR: close without disk!",
    "%s: ERROR: Close without clone!",
    "%s: ERROR: Could not create device_user for user: %d,%d,%s",
    "%s: ERROR: Could not allocate buffer to print device users!",
    "%s: INFO: DEVICE USER: %d,%d,%s : %llu",
    "%s: ERROR: IO on virtual device without clone!",
    "%s: ERROR: clone with no bdev!",
    "%s: ERROR: Read failed to set reading bit %llu",
    "%s: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.",
    "%s: ERROR: Write failed to copy block %llu",
    "%s: ERROR: Write failed to set copying bit %llu",
    "%s: ERROR: Failed to alloc %dth iothread",
    "%s: ERROR: Could not get session ID from user space.",
    "%s: ERROR: could not allocate extent map!",
    "%s: ERROR: started new thread without a session, thread exiting.",
    "%s: ERROR: COW Thread (%d) could not get file handle.",
    "%s: ERROR: Disabling VSK session (%d) due to file error.",
    "%s: INFO: vsk_io: Thread(%d) with user space address %p + %d",
    "%s: ERROR: Failed to do file io!",
    "%s: ERROR: Failed to do IO on block, return value %d expected %d",
    "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu ",
    "%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu",
    "%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld",
    "%s: ERROR: processSectors: Failed to add extent %llu -> %llu",
    "%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu",
    "%s: ERROR: Failed to do IO on sector, return value %d",
    "%s: ERROR: zeroBlock: fallocate failed: %d",
    "%s: ERROR: zeroBlock: Failed to allocate page!",
    "%s: ERROR: An IO error occurred: file no longer exists.",
    "%s: ERROR: I don't know how to write with this file!",
    "%s: ERROR: I don't know how to read with this file!",
    "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld",
    "%s: ERROR: Out of space on file: offset %llu, length %ld",
    "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p",
    "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\\n, needed "
    "%ld, got %ld",
    "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, "
    "needed %ld",
    "%s: ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)",
    "%s: ERROR: Error copying %ld bytes from user space at address %p!",
    "%s: ERROR: An error occurred while writing to backing buffer!",
    "%s: ERROR: An error occurred while reading from backing buffer!",
    "%s: ERROR: I/O on file was not a READ or a WRITE!",
    "%s: ERROR: SET BIT ALLOC PAGE FAILURE",
    "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu",
    "%s: ERROR: page_address has failed us!",
    "%s: ERROR: SET BIT HAD ERROR!",
    "%s: ERROR: FAILED TO GET PAGE PTR!",
    "%s: ERROR: Failed to create extent_node slab!",
    "%s: ERROR: Failed to allocate extent size: %ld",
};

// Cuts the path the compiler recorded for this test at its last "/tests/":
// "/src/tests/driver/log_lines_test.cpp" gives "/src". The last match is used so that a parent
// directory also named tests does not end the root too early. The sources must still be at that
// path when the test runs. If "/tests/" does not occur, rfind gives npos and the whole path comes
// back, under which no driver directory is found.
std::string source_root() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/"));
}

// Walks the tree below dir depth first and appends the path of each .cpp and .h file to out.
// Nothing is cleared first, so the recursive calls can share one vector. The order is whatever
// readdir gives, which is enough here because the caller only asks whether a text occurs
// somewhere.
void list_sources(const std::string &dir, std::vector<std::string> *out) {
    // A directory that cannot be opened adds nothing and raises no error. For the top directory
    // this leaves the list empty, which the calling test checks for.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        // Copied because a later readdir on the same stream may overwrite the entry.
        std::string name = e->d_name;
        // Without this the walk would recurse into the directory itself and its parent without
        // end.
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // stat follows symbolic links, so a linked file or directory is treated as its target, and
        // a dangling link is passed over.
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            list_sources(path, out);
        else if (name.ends_with(".cpp") || name.ends_with(".h"))
            out->push_back(path);
    }
    // Reached only after the subdirectories were walked, so one stream is open for each level of
    // nesting.
    closedir(d);
}

// The escape at text[*i] (just after the backslash), decoded.
char unescape(const std::string &text, size_t *i) {
    // Reads the character that selects the escape and moves *i past it. The caller goes on from
    // *i, so each branch must leave it on the first character after the escape.
    char c = text[(*i)++];
    switch (c) {
    case 'n':
        return '\n';
    case 't':
        return '\t';
    // An octal escape has at most three digits, and the leading 0 was already taken, so up to two
    // more are read. For "\033" v goes 0, 3, 3 * 8 + 3 = 27. A lone "\0" finds no further digit
    // and gives the null character.
    case '0': {
        int v = 0;
        for (int k = 0; k < 2 && *i < text.size() && text[*i] >= '0' && text[*i] <= '7'; k++)
            v = v * 8 + (text[(*i)++] - '0');
        return (char)v;
    }
    // Covers the escapes that stand for themselves: an escaped backslash, double quote or single
    // quote.
    default:
        return c;
    }
}

// The string literals of a C++ source, adjacent ones joined as the compiler
// joins them (only white space and comments between).
std::vector<std::string> literals_of(const std::string &text) {
    // A single pass over the text in which each branch consumes a whole comment, character
    // constant or string. A "//" inside a string is therefore never taken for a comment, nor a
    // quote inside a comment for a string.
    std::vector<std::string> out;
    // True while only white space and comments have followed the last string. It is set only after
    // a string was stored, so out.back() exists whenever it is true.
    bool joinable = false;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            // Stops on the line break rather than after it; the next round skips that as white
            // space. joinable is left alone, so strings on both sides of a comment still join. A
            // comment on the last line without a line break ends the scan.
            i = text.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i = text.find("*/", i + 2);
            if (i == std::string::npos)
                break;
            i += 2;
            continue;
        }
        // Character constants are skipped as a unit because '"' would otherwise open a string and
        // shift the pairing of all quotes after it.
        if (c == '\'') {
            for (i++; i < text.size() && text[i] != '\''; i++)
                if (text[i] == '\\')
                    i++;
            i++;
            joinable = false;
            continue;
        }
        if (c == '"') {
            std::string lit;
            // The loop header has no increment because an escape takes up a varying number of
            // characters; the body moves i itself.
            for (i++; i < text.size() && text[i] != '"';) {
                // An escaped double quote goes through here and so does not end the string.
                // Decoding matters for the comparison later: a written \n becomes a real line
                // break, as in the result of stored_text.
                if (text[i] == '\\') {
                    i++;
                    lit += unescape(text, &i);
                } else {
                    lit += text[i++];
                }
            }
            i++;
            // Long messages are split over several source lines, so the pieces have to become one
            // string before a whole message can be found in them.
            if (joinable)
                out.back() += lit;
            else
                out.push_back(lit);
            joinable = true;
            continue;
        }
        // Any other character, such as a comma, a parenthesis or a macro name, separates strings:
        // "a", "b" stays two entries. The cast is needed because isspace is undefined for negative
        // char values.
        if (!isspace((unsigned char)c))
            joinable = false;
        i++;
    }
    return out;
}

// A documented line without its "%s: ERROR: " or "%s: INFO: " prefix, which
// the driver's log macros add; "\n" inside it is a line break.
std::string stored_text(const std::string &line) {
    // Starting at index 4 skips the ": " right after "%s", so the match is the one that ends the
    // level. In "%s: ERROR: no disk found!" it is at 9, and the text from 11 on is "no disk
    // found!"; with INFO it is at 8 and the text starts at 10. Later colons in the message stay.
    // Each entry of the table must carry such a prefix.
    std::string text = line.substr(line.find(": ", 4) + 2);
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // The table writes "\\n", which is a backslash and an n in memory, while literals_of
        // yields a line break for \n in a source. Turning the pair into one character makes both
        // sides comparable; the extra i++ skips the n.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Gathers the strings of all driver sources first, then looks up each table entry among them. It
// reads source text and never runs the driver, so it shows that a message is present, not that it
// is logged.
TEST(log_lines, every_documented_line_is_in_the_driver_sources) {
    std::vector<std::string> files;
    list_sources(source_root() + "/driver", &files);
    // Stops here with the path tried; going on would report the whole table as missing and hide
    // the real cause.
    ASSERT_FALSE(files.empty()) << "no driver sources under " << source_root();

    std::vector<std::string> literals;
    // Each file is scanned separately, so a string at the end of one file cannot join one at the
    // start of the next.
    for (const std::string &path : files) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        for (std::string &lit : literals_of(text.str()))
            literals.push_back(std::move(lit));
    }

    // Collects the misses instead of failing at the first, so one run names all of them.
    std::string missing;
    for (const char *line : DOCUMENTED_LINES) {
        std::string want = stored_text(line);
        bool found = false;
        // A substring is enough, since the stored string may have more text around the message,
        // such as a closing line break. Wording, case and conversions must match exactly: changing
        // %d to %u in a driver message makes its entry missing.
        for (const std::string &lit : literals)
            found = found || lit.find(want) != std::string::npos;
        if (!found)
            missing += std::string(line) + "\n";
    }
    // The comparison with an empty string makes a failure print the missing entries, one per line,
    // as they stand in the table.
    EXPECT_EQ(missing, "") << "log lines missing from driver/";
}

TEST(log_lines, literals_of_joins_adjacent_literals_and_skips_comments) {
    // The scanned text holds "a" and "b\n" with a block comment between them, a quoted word in
    // each kind of comment, and a double quote as a character constant before "c". A scanner that
    // mishandled that constant would pair the quotes wrongly and lose "c".
    auto lits = literals_of("f(\"a\" /* \"no\" */ \"b\\n\"); // \"no\"\n g('\"', \"c\");");
    // An assertion that ends the test, since the next lines index both elements.
    ASSERT_EQ(lits.size(), 2u);
    EXPECT_EQ(lits[0], "ab\n");
    EXPECT_EQ(lits[1], "c");
}
