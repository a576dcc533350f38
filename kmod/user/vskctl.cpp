// vskctl: the guest's command-line client of the control device, for the
// kernel-module scenarios. It speaks the driver's command records
// (driver/control/commands.h) and checks each reply; the exit status is 0
// when every check held.
//
//   vskctl version   the version command; the reply must be the driver's version
//   vskctl count     the session-count command; prints the count
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/control/commands.h"
#include "driver/control/version.h"

namespace {

const char *device_path() {
    const char *path = std::getenv("VSK_DEVICE");
    return path ? path : "/dev/vskdriver";
}

// The control device, or -1 after a message.
int open_device() {
    int fd = open(device_path(), O_RDWR);
    if (fd < 0)
        std::fprintf(stderr, "vskctl: open %s: %s\n", device_path(), std::strerror(errno));
    return fd;
}

int cmd_version(int fd) {
    version_reply reply;
    std::memset(&reply, 0xA5, sizeof(reply));
    if (ioctl(fd, IOCTL_GET_VERSION, &reply) != 0) {
        std::fprintf(stderr, "vskctl: version command: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("version %llu.%llu.%llu build %llu\n", (unsigned long long)reply.major,
                (unsigned long long)reply.minor, (unsigned long long)reply.patch,
                (unsigned long long)reply.build);
    const version_reply expected = {VSK_VERSION_MAJOR, VSK_VERSION_MINOR, VSK_VERSION_PATCH,
                                    VSK_VERSION_BUILD};
    if (std::memcmp(&reply, &expected, sizeof(reply)) != 0) {
        std::fprintf(stderr, "vskctl: version reply differs from %s\n", VSK_VERSION_TEXT);
        return 1;
    }
    return 0;
}

int cmd_count(int fd) {
    s32 count = -1;
    if (ioctl(fd, IOCTL_GET_VK_LIST_COUNT, &count) != 0) {
        std::fprintf(stderr, "vskctl: session-count command: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("sessions %d\n", count);
    return count >= 0 ? 0 : 1;
}

struct command {
    const char *name;
    int (*run)(int fd);
};

const command commands[] = {
    {"version", cmd_version},
    {"count", cmd_count},
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vskctl version|count\n");
        return 2;
    }
    for (const command &c : commands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        int fd = open_device();
        if (fd < 0)
            return 1;
        int rc = c.run(fd);
        close(fd);
        return rc;
    }
    std::fprintf(stderr, "vskctl: unknown command %s\n", argv[1]);
    return 2;
}
