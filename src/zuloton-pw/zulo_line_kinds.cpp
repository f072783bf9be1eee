// SPDX-License-Identifier: MIT
// Each line's kind and severity, told to a line handler that asks for them
// (zulo_set_line_handler_with_kind). The library's lines are fixed texts, so
// their openings tell them apart: one table here, kept beside the texts'
// list in docs/events.md, instead of a kind passed along every line's route.
#include "zulo_lines.h"

#include <cstring>

namespace {

struct Opening {
    const char *text;
    bool whole; // the line is exactly this text
    zulo_line_kind kind;
    zulopw_severity severity;
};

// The first match wins: longer openings before the shorter ones they start with.
constexpr Opening openings[] = {
    {"BUFFER OVERRUN", true, ZULO_LINE_TOO_LITTLE_PENDING, ZULOPW_SEVERITY_WARNING},
    {"BUFFER UNDERRUN WAS ABOUT TO RESULT IN HEAP CORRUPTION", true, ZULO_LINE_CALL, ZULOPW_SEVERITY_ERROR},
    {"BUFFER UNDERRUN", true, ZULO_LINE_TOO_MUCH_PENDING, ZULOPW_SEVERITY_WARNING},
    {"EXTREME BUFFER UNDERRUN DETECTED", true, ZULO_LINE_TOO_MUCH_PENDING, ZULOPW_SEVERITY_WARNING},
    {"out of buffers: ", false, ZULO_LINE_OUT_OF_BUFFERS, ZULOPW_SEVERITY_WARNING},
    {"zuloton: reconnected", false, ZULO_LINE_STREAM, ZULOPW_SEVERITY_INFO},
    {"zuloton: stream ", false, ZULO_LINE_STREAM, ZULOPW_SEVERITY_ERROR},
    {"zuloton: last line repeated ", false, ZULO_LINE_REPEATED, ZULOPW_SEVERITY_INFO},
    {"Initializing ", false, ZULO_LINE_INFO, ZULOPW_SEVERITY_INFO},
    {"Updating ", false, ZULO_LINE_INFO, ZULOPW_SEVERITY_INFO},
    {"Experimental API enabled", false, ZULO_LINE_INFO, ZULOPW_SEVERITY_INFO},
    {"Stable API unimplemented", true, ZULO_LINE_INFO, ZULOPW_SEVERITY_WARNING},
    {"Invalid ", false, ZULO_LINE_CONFIG, ZULOPW_SEVERITY_ERROR},
};

bool dropped_report(const char *line)
{
    // "zuloton: N lines dropped; ..."
    constexpr char prefix[] = "zuloton: ";
    if (strncmp(line, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *p = line + sizeof prefix - 1;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    return strncmp(p, " lines dropped;", 15) == 0;
}

} // namespace

zulo::LineClass zulo::classify_line(const char *line)
{
    for (const Opening &o : openings) {
        const size_t n = strlen(o.text);
        if (strncmp(line, o.text, n) == 0 && (!o.whole || line[n] == '\0'))
            return {o.kind, o.severity};
    }
    if (dropped_report(line))
        return {ZULO_LINE_DROPPED, ZULOPW_SEVERITY_WARNING};
    // Every other line is a call's refusal or correction ("zulopw_...: ...",
    // "zuloton: a write position ..."), or a self-test's report.
    return {ZULO_LINE_CALL, ZULOPW_SEVERITY_WARNING};
}
