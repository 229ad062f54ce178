# The one reader of the viewer's render reports, for the tests and the scripts alike:
#   awk -f scripts/report.awk LOG
# It runs under any POSIX awk (Debian's default, mawk, and gawk).
#
# After every render the viewer appends to Brelvane.log a blank line and three lines,
#     "  Fractal 'NAME' with 'NAME' colormap calculated in S.SS seconds"
#     "  Rendering a complex window of (X.XXX,Y.YYYi)(X.XXX,Y.YYYi) with N iterations."
#     "  Fractal pixels: N(P.PP%). Non-fractal pixels: N(P.PP%)"
# where every number is one as printf's %d, %.2f or %.3f gives it: a "nan" or an "inf" in a corner
# makes the report unreadable. Only whole reports count: one still being written, or cut short, is
# text beside the reports. It prints LOG as records of one line each, a tag and a tab before the text:
#   H  the log's first line, its header
#   R  a whole report's fields, separated by tabs: fractal, colormap, seconds, window, iterations,
#      fractal pixels, their per cent, non-fractal pixels, their per cent; then its three lines as
#   L  records, the blank line before them left out
#   O  any other line
#   P  a last line that has no line break yet
# and nothing when LOG does not exist.

# The text between the first `before` and the next `after`.
function between(text, before, after) {
    text = substr(text, index(text, before) + length(before))
    return substr(text, 1, index(text, after) - 1)
}

BEGIN {
    # The log is read in one go, as one record: with a record separator the viewer never writes, a
    # line break is text like any other, and whether the last line has one shows in the text itself.
    # (Reading line by line would hide it: awk ends the last record at the file's end either way.)
    RS = "\036"
    text = ""
    for (records = 0; (got = (getline record < ARGV[1])) > 0; records++)
        text = records ? text RS record : record
    if (got < 0 && records == 0) exit 0  # no log yet
    close(ARGV[1])

    name = "\047[^\047\t]*\047"
    corner = "-?[0-9]+\\.[0-9][0-9][0-9]"
    share = "[0-9]+\\([0-9]+\\.[0-9][0-9]%\\)"
    first = "^  Fractal " name " with " name " colormap calculated in [0-9]+\\.[0-9][0-9] seconds$"
    second = "^  Rendering a complex window of \\(" corner "," corner "i\\)\\(" corner "," corner "i\\) with -?[0-9]+ iterations\\.$"
    third = "^  Fractal pixels: " share "\\. Non-fractal pixels: " share "$"

    count = split(text, line, "\n")
    # The piece after the last line break: empty when the log ends with one.
    partial = count ? line[count] : ""
    whole = count - 1
    for (i = 1; i <= whole; i++) {
        if (i == 1) {
            print "H\t" line[i]
        } else if (i + 3 <= whole && line[i] == "" && line[i + 1] ~ first && line[i + 2] ~ second && line[i + 3] ~ third) {
            a = line[i + 1]; b = line[i + 2]; c = line[i + 3]
            outside = substr(c, index(c, "Non-fractal"))
            print "R\t" between(a, "Fractal \047", "\047 with") "\t" between(a, "with \047", "\047 colormap") "\t" \
                between(a, "calculated in ", " seconds") "\t" between(b, "window of ", " with") "\t" \
                between(b, ") with ", " iterations") "\t" between(c, "Fractal pixels: ", "(") "\t" \
                between(c, "(", "%") "\t" between(outside, "pixels: ", "(") "\t" between(outside, "(", "%")
            print "L\t" a
            print "L\t" b
            print "L\t" c
            i += 3
        } else
            print "O\t" line[i]
    }
    if (partial != "") print "P\t" partial
    exit 0
}
