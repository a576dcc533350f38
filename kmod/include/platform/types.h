/* SPDX-License-Identifier: GPL-2.0 */
// Basic kernel types, error numbers and compiler helpers: the module build.
//
// Same names as the model's types.h; sizes are the kernel's (dev_t is 32
// bits, as in the kernel). Nothing here comes from a C or C++ library: the
// C++ objects are compiled with -nostdinc, and only the compiler's own
// stddef.h, stdint.h and stdarg.h are reachable.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kmod/layout.h"

#include "platform/include/platform/types_common.h"

typedef long ssize_t;
typedef int pid_t;
typedef u32 dev_t;
typedef long long loff_t;
typedef long off_t;
typedef unsigned short umode_t;
typedef unsigned int uid_t;

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define MINORBITS KC_MINORBITS
#define PAGE_SHIFT KC_PAGE_SHIFT
#define PAGE_SIZE ((unsigned long)KC_PAGE_SIZE)
#define NR_CPUS KC_NR_CPUS

// The C string functions the kernel implements under their ISO C names and
// signatures (lib/string.c, arch/x86/lib); the compiler also emits calls to
// memcpy and memset for record copies.
extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
}

// Error numbers: the kernel's (and Linux user space's) values.
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define ENOTBLK 15
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ETXTBSY 26
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EMLINK 31
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
#define EDEADLK 35
#define ENAMETOOLONG 36
#define ENOLCK 37
#define ENOSYS 38
#define ENOTEMPTY 39
#define ELOOP 40
#define ENODATA 61
#define ETIME 62
#define EOVERFLOW 75
#define EOPNOTSUPP 95
#define ETIMEDOUT 110
#define EALREADY 114
#define EINPROGRESS 115
#define ECANCELED 125
#define ERESTARTSYS 512

// Signals: numbers and the two special handlers, as the kernel defines them.
typedef void (*__sighandler_t)(int);
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIGINT KC_SIGINT
#define SIGKILL KC_SIGKILL
#define SIGUSR1 KC_SIGUSR1
#define SIGUSR2 KC_SIGUSR2
#define SIGPIPE KC_SIGPIPE
#define SIGTERM KC_SIGTERM
#define SIGCHLD KC_SIGCHLD
#define SIGCONT KC_SIGCONT
#define SIGSTOP KC_SIGSTOP

// The kernel-side entry points, shared with the C glue.
#include "kmod/kglue.h"
