// SPDX-License-Identifier: MIT
// The formatter of deferred lines: %d, %u, %s and %% from a list of
// arguments, into a caller's buffer. Realtime safe: no allocation, no locale,
// no stdio.
#include "zulo_lines.h"

namespace {

// Text past the capacity is dropped silently, so len counts what was kept, not what the full text
// needed.
struct Out {
    char *p;
    uint32_t len, cap;
    void put(char c)
    {
        // One byte stays free for the terminator: a cap of 4 keeps 3 characters, a cap of 0 none.
        if (len + 1 < cap)
            p[len++] = c;
    }
    void put(const char *s)
    {
        while (s && *s)
            put(*s++);
    }
    void put_unsigned(uint64_t v)
    {
        // The largest 64-bit value has 20 digits.
        char digits[20];
        int n = 0;
        // Runs at least once, so 0 gives "0".
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            put(digits[--n]);
    }
};

} // namespace

uint32_t zulo::format_line(char *out, uint32_t cap, const char *format, const LineArg *args, int n)
{
    Out o{out, 0, cap};
    int next = 0;
    for (const char *f = format; *f; f++) {
        // An unknown specifier or a trailing '%' is copied as it stands and takes no argument.
        if (*f != '%' || (f[1] != 'd' && f[1] != 'u' && f[1] != 's' && f[1] != '%')) {
            o.put(*f);
            continue;
        }
        const char spec = *++f;
        if (spec == '%') {
            o.put('%');
            continue;
        }
        // The argument's kind, not the letter, picks the output: %d with a text argument prints
        // the text.
        const LineArg a = next < n ? args[next++] : LineArg();
        switch (a.kind) {
        case LineArg::signed_int:
            if (a.i < 0) {
                o.put('-');
                // Adding 1 before negating avoids overflow at the lowest value: -5 gives 4, then
                // 5.
                o.put_unsigned(uint64_t(-(a.i + 1)) + 1);
            } else {
                o.put_unsigned(uint64_t(a.i));
            }
            break;
        case LineArg::unsigned_int:
            o.put_unsigned(a.u);
            break;
        case LineArg::text:
            o.put(a.s ? a.s : "(null)");
            break;
        case LineArg::none:
            break;
        }
    }
    if (cap)
        out[o.len] = '\0';
    return o.len;
}
