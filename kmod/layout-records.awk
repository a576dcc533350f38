# Turns the generated kernel_layout.h into kernel_records.h: for every record
# with listed fields, the fields in this kernel's order, so that one C++
# declaration per field (KL_DECL_<record>_<field>, written once in the
# platform headers) lays the record out for every kernel, whatever order its
# fields come in and whichever of them it has.
#
#   KL_FIELDS_<record>       KL_FIRST, then each field's KL_DECL with the KL_GAP
#                            before it, then KL_TAIL
#   KL_CHECKS_<record>(type) a KL_CHECK per field (used as a statement: ends without ;)
#
# The Kbuild file sorts the lines and adds the include guard.
# A field belongs to the longest record name that prefixes its KOFF_ name.
/^#define KSIZE_[A-Za-z0-9_]+ / { recs[substr($2, 7)] = 1; next }
/^#define KOFF_[A-Za-z0-9_]+ [0-9]+/ { offs[substr($2, 6)] = $3 + 0; next }
END {
    for (name in offs) {
        best = ""
        for (r in recs)
            if (index(name, r "_") == 1 && length(r) > length(best))
                best = r
        if (best == "")
            continue
        n = ++count[best]
        field[best, n] = substr(name, length(best) + 2)
        at[best, n] = offs[name]
    }
    for (r in count) {
        n = count[r]
        # insertion sort by offset, then by name for a stable output
        for (i = 2; i <= n; i++) {
            f = field[r, i]; o = at[r, i]
            for (j = i - 1; j >= 1 && (at[r, j] > o || (at[r, j] == o && field[r, j] > f)); j--) {
                field[r, j + 1] = field[r, j]; at[r, j + 1] = at[r, j]
            }
            field[r, j + 1] = f; at[r, j + 1] = o
        }
        line = "#define KL_FIELDS_" r " KL_FIRST(" r ", " field[r, 1] ") KL_DECL_" r "_" field[r, 1]
        for (i = 2; i <= n; i++)
            line = line " KL_GAP(" r ", " field[r, i - 1] ", " field[r, i] ") KL_DECL_" r "_" field[r, i]
        print line " KL_TAIL(" r ", " field[r, n] ")"
        line = "#define KL_CHECKS_" r "(type)"
        for (i = 1; i <= n; i++)
            line = line (i > 1 ? ";" : "") " KL_CHECK(type, " r ", " field[r, i] ")"
        print line
    }
}
