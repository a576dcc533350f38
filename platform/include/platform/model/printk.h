/* SPDX-License-Identifier: GPL-2.0 */
// Model control: reading the printk ring like dmesg. The ring keeps the last
// 65536 lines. Setting VSK_PRINTK_ECHO=1 in the environment also writes every
// line to stderr as "<level>text".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct printk_line {
    int level;        // 0 (emerg) .. 7 (debug)
    std::string text; // without level prefix and final line break
    uint64_t seq;     // position in the log, counting from 0
};

std::vector<printk_line> printk_lines(void);
// Lines logged at or after seq (a value from printk_seq()).
std::vector<printk_line> printk_lines_since(uint64_t seq);
uint64_t printk_seq(void); // seq the next line will get
void printk_clear(void);   // empties the ring (seq keeps counting)

bool printk_find(const char *substr); // some line contains substr
int printk_count(const char *substr); // lines containing substr
// Lines whose text equals text exactly at that level.
int printk_count_exact(int level, const char *text);
std::string printk_dump(void); // every line as "<level>text\n", for failure messages
void printk_set_echo(bool echo);
