// Sessions built by hand for tests and benchmarks that exercise the store and
// the IO thread before a start command exists to build them.
#pragma once

#include <string>

#include "platform/types.h"

struct cow_session;

// Creates an empty file under $TMPDIR (or /tmp) and returns its path.
std::string make_temp_file(const char *prefix);

// A session record with its error buffer; with_io_threads adds the IO-thread
// table and its queue; listed puts it on session_list_head.
struct cow_session *make_test_session(u32 block_size, s32 session_id, bool with_io_threads,
                                      bool listed);
// Unlists (when listed) and frees what make_test_session made.
void free_test_session(struct cow_session *cs);
