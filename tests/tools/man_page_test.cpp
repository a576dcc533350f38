// SPDX-License-Identifier: GPL-2.0
// The manual page made at build time (tools/man/vsk-man.sh) describes every
// command the tool's help lists, at every depth, with every option.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_test_util.h"

namespace {

// The first word of each entry of the help's blocks headed `heading`; an
// empty heading: those of every option group ("Options:", "Host options:").
std::vector<std::string> help_entries(const std::string &help, const std::string &heading) {
    std::vector<std::string> names;
    std::istringstream in(help);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        bool header =
            !line.empty() && line.back() == ':' && line[0] != ' ' && line.rfind("Usage: ", 0) != 0;
        if (header) {
            inside = heading.empty() ? line != "Subcommands:" && line != "Positionals:"
                                     : line == heading;
            continue;
        }
        if (line.empty())
            inside = false;
        if (inside && line.rfind("  ", 0) == 0 && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// The page as it reads, minus signs unescaped.
std::string page_text() {
    std::ifstream f(VSK_MAN_PAGE);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    for (size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

struct command_help {
    std::string name; // "vsk backup"
    std::string help;
    bool has_commands; // a group: no synopsis line of its own
};

// Every command under `path`, depth first, with its own help.
void collect(std::vector<std::string> path, std::vector<command_help> &out) {
    std::vector<std::string> args = path;
    args.push_back("--help");
    vsk_run r = run_vsk_args(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = "vsk";
    for (const std::string &p : path)
        name += " " + p;
    std::vector<std::string> subs = help_entries(r.out, "Subcommands:");
    if (!path.empty())
        out.push_back({name, r.out, !subs.empty()});
    for (const std::string &sub : subs) {
        path.push_back(sub);
        collect(path, out);
        path.pop_back();
    }
}

TEST(man_page, describes_every_command_and_option) {
    const std::string page = page_text();
    ASSERT_FALSE(page.empty()) << "no page at " << VSK_MAN_PAGE;
    std::vector<command_help> commands;
    collect({}, commands);
    ASSERT_GE(commands.size(), 5u);
    for (const auto &[name, help, has_commands] : commands) {
        const std::string heading = ".SS \"" + name + "\"\n";
        size_t start = page.find(heading);
        ASSERT_NE(start, std::string::npos) << name << " has no section";
        bool in_synopsis = page.find(".SY \"" + name + "\"") != std::string::npos;
        EXPECT_TRUE(has_commands || in_synopsis) << name << " not in the synopsis";
        size_t end = page.find("\n.S", start + heading.size());
        const std::string section = page.substr(start, end - start);
        for (const std::string &opt : help_entries(help, "")) {
            bool shown =
                opt == "-h,--help" || section.find("\\fB" + opt + "\\fR") != std::string::npos;
            EXPECT_TRUE(shown) << name << ": " << opt << " not in its section";
        }
        for (const std::string &arg : help_entries(help, "Positionals:"))
            EXPECT_NE(section.find("\\fI" + arg + "\\fR"), std::string::npos)
                << name << ": " << arg << " not in its section";
    }
}

} // namespace
