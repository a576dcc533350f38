/* SPDX-License-Identifier: GPL-2.0 */
// Model control: kernel bugs detected by the model (sleeping in atomic
// context, lock-order violations, misuse of an API). Each one is counted,
// written to stderr and passed to the hook, which a test fixture points at
// a test failure.
#pragma once

typedef void (*platform_bug_hook_t)(const char *message);

void platform_report_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int platform_bug_count(void);
platform_bug_hook_t platform_set_bug_hook(platform_bug_hook_t hook);
