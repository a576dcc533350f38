#include "support/test_session.h"

#include <stdlib.h>
#include <unistd.h>

#include "driver/control/globals.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/slab.h"

std::string make_temp_file(const char *prefix) {
    const char *dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string path = std::string(dir) + "/" + prefix + ".XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    close(fd);
    return path;
}

struct cow_session *make_test_session(u32 block_size, s32 session_id, bool with_io_threads,
                                      bool listed) {
    struct cow_session *cs = alloc_cow_session();
    if (!cs)
        return nullptr;
    cs->block_size = block_size;
    cs->blocks_per_chunk = 131072 / block_size;
    cs->session_id = session_id;
    cs->error_msg = (char *)kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL);
    if (with_io_threads) {
        cs->io_threads = (struct io_threads *)kzalloc(sizeof(struct io_threads), GFP_KERNEL);
        init_io_threads(cs->io_threads);
        new_io_threads(cs->io_threads);
    }
    if (listed) {
        down(&session_list_lock);
        list_add_tail(&cs->list, &session_list_head);
        up(&session_list_lock);
    }
    return cs;
}

void free_test_session(struct cow_session *cs) {
    if (cs->list.next) {
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
    }
    if (cs->io_threads) {
        free_io_threads(cs->io_threads);
        kfree(cs->io_threads);
    }
    kfree(cs->error_msg);
    kfree(cs);
}
