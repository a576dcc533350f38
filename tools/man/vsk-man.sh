#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Writes the manual page vsk(8) from the tool's own help, so that the page
# follows the commands as they are added: the name and description from
# `vsk --help`, then for every command (and every command under it) its
# synopsis, description, arguments and options from `vsk COMMAND... --help`.
# The prose that no help text holds (exit status, files, examples) is in the
# template beside this script.
# Usage: vsk-man.sh VSK_BINARY TEMPLATE OUTPUT
set -euo pipefail

vsk=$1
template=$2
out=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One help text, read from stdin, as roff into $tmp/one.*: the synopsis line
# (syn), the section's heading (head) and entries (body; for the program
# itself, its options), the names of the commands under it (subs). CLI11 lays the
# help out as: description, "Usage: ...", then blocks headed "Positionals:",
# "Options:" (or a group's name) and "Subcommands:" of entries "  NAME [TYPE] [REQUIRED]  TEXT"
# (TEXT on the next, deeper-indented line when NAME is long), then a footer.
help_to_roff() {
    rm -f "$tmp"/one.*
    awk -v cmd="$1" -v top="$2" -v out="$tmp/one" '
    function esc(s) {
        gsub(/\\/, "\\\\e", s)
        gsub(/-/, "\\\\-", s)
        if (s ~ /^[.'\'']/)
            s = "\\&" s
        return s
    }
    function bold_flags(flags,   n, parts, i, r) {
        n = split(flags, parts, ",")
        for (i = 1; i <= n; i++)
            r = r (i > 1 ? ", " : "") "\\fB" esc(parts[i]) "\\fR"
        return r
    }
    # A positional of a fixed set ("ACTION:{start,stop}") reads in the
    # synopsis as its words: start|stop.
    function choices(w, n,   i, set) {
        for (i = 2; i <= n; i++)
            if (match(w[i], /:\{[^}]*\}$/)) {
                set = esc(substr(w[i], RSTART + 2, RLENGTH - 3))
                gsub(/,/, "\\fR|\\fB", set)
                return "\\fB" set "\\fR"
            }
        return ""
    }
    # One entry of a Positionals or Options block, to the synopsis and body.
    function flush(   n, w, i, type, required, shown, brief) {
        if (name == "")
            return
        n = split(name, w, " ")
        required = w[n] == "REQUIRED"
        if (required)
            n--
        for (i = 2; i <= n; i++)
            if (!(block == "P" && i == 2 && w[i] == w[1]))
                type = type "\\ \\fI" esc(w[i]) "\\fR"
        if (block == "S") {
            print w[1] > (out ".subs")
            nsubs++
        } else if (!(top == 0 && w[1] == "-h,--help")) {
            shown = block == "P" ? "\\fI" esc(w[1]) "\\fR" : bold_flags(w[1]) type
            print ".TP\n" shown (required ? " (required)" : "") "\n" esc(text) > (out ".body")
            brief = block == "P" && choices(w, n) != "" ? choices(w, n) : shown
            line = line " " (required ? brief : "[" brief "]")
        }
        name = ""
    }
    NR == 1 || state == "head" && !/^Usage: / {
        state = "head"
        desc = desc (desc == "" ? "" : " ") $0
        next
    }
    /^Usage: / { state = "none"; next }
    # "Options:" and any other option group CLI11 heads the same way.
    /^[A-Z][^:]*:$/ {
        flush()
        block = $0 == "Subcommands:" ? "S" : $0 == "Positionals:" ? "P" : "O"
        state = "block"
        next
    }
    /^$/ { flush(); state = "none"; next }
    state == "block" && /^  [^ ]/ {
        flush()
        entry = substr($0, 3)
        if (match(entry, /   */)) {
            name = substr(entry, 1, RSTART - 1)
            text = substr(entry, RSTART + RLENGTH)
        } else {
            name = entry
            text = ""
        }
        next
    }
    state == "block" { sub(/^ +/, ""); text = text (text == "" ? "" : " ") $0; next }
    { footer = footer (footer == "" ? "" : " ") $0 }
    END {
        flush()
        if (top == 1) {
            sub(/^vsk: /, "", desc)
            name_line = desc
            sub(/: .*/, "", name_line)
            print esc(name_line) > (out ".name")
            print esc(desc) "\n.PP\n" esc(footer) > (out ".description")
            exit
        }
        if (nsubs == 0)
            print ".SY \"" esc(cmd) "\"" (line == "" ? "" : "\n" substr(line, 2)) "\n.YS" > (out ".syn")
        printf ".SS \"%s\"\n%s\n", esc(cmd), esc(desc) > (out ".head")
    }'
}

# The section of one command and, after it, those of the commands under it.
command_sections() {
    local path=("$@") sub subs=()
    "$vsk" "${path[@]}" --help | help_to_roff "vsk ${path[*]}" 0
    cat "$tmp/one.head" >>"$tmp/commands"
    [ ! -f "$tmp/one.body" ] || cat "$tmp/one.body" >>"$tmp/commands"
    [ ! -f "$tmp/one.syn" ] || cat "$tmp/one.syn" >>"$tmp/synopsis"
    [ ! -f "$tmp/one.subs" ] || mapfile -t subs <"$tmp/one.subs"
    for sub in "${subs[@]}"; do
        command_sections "${path[@]}" "$sub"
    done
}

"$vsk" --help | help_to_roff vsk 1
mv "$tmp/one.body" "$tmp/options"
mv "$tmp/one.name" "$tmp/name"
mv "$tmp/one.description" "$tmp/description"
mapfile -t top_commands <"$tmp/one.subs"
: >"$tmp/commands"
: >"$tmp/synopsis"
for c in "${top_commands[@]}"; do
    command_sections "$c"
done
version=$("$vsk" --version)

# The template's lines "@NAME@", "@SYNOPSIS@", ... are replaced by the parts.
while IFS= read -r l; do
    case $l in
    @NAME@) echo "vsk \\- $(cat "$tmp/name")" ;;
    @SYNOPSIS@) cat "$tmp/synopsis" ;;
    @DESCRIPTION@) cat "$tmp/description" ;;
    @OPTIONS@) cat "$tmp/options" ;;
    @COMMANDS@) cat "$tmp/commands" ;;
    *) echo "${l//@VERSION@/$version}" ;;
    esac
done <"$template" >"$out.tmp"
mv "$out.tmp" "$out"
