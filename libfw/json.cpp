// SPDX-License-Identifier: GPL-2.0-or-later
// A JSON writer into a fixed buffer: the documents the programs print and
// the lines they append to the update history. Texts come from the card and
// from sysfs and may hold anything, so every string is escaped byte by byte
// and a byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libfw.h"

// Resets the document to an empty top level; first[0] makes the first value written there go
// without a leading comma.
void json_init(json_doc *j)
{
    j->len = 0;
    j->depth = 0;
    j->overflow = false;
    j->text[0] = '\0';
    j->first[0] = true;
}

// The one place bytes enter the buffer: once overflow is set, every later write is dropped, so a
// document either fits whole or is marked overflowing.
static void put(json_doc *j, const char *s, size_t n)
{
    // Two bytes stay free for the closing brackets of an overflowing
    // document: those are never written, the whole document is refused.
    if (j->overflow || j->len + n >= sizeof(j->text) - 1) {
        j->overflow = true;
        return;
    }
    memcpy(j->text + j->len, s, n);
    j->len += n;
    // Keeping text terminated after each write lets the buffer be printed as a C string at any
    // point.
    j->text[j->len] = '\0';
}

static void puts_raw(json_doc *j, const char *s)
{
    put(j, s, strlen(s));
}

// The length of the valid UTF-8 sequence s begins with, or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF.
static int utf8_sequence(const unsigned char *s)
{
    // Worked example: 0xC3 0xA9 takes the two-byte branch, cp = (0xC3 & 0x1F) << 6 | 0x29 = 0xE9,
    // which is at least 0x80, so 2 is returned. The overlong E0 80 80 gives cp 0, below 0x800, so
    // 0 is returned.
    unsigned c = s[0];
    int n;
    unsigned min;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    unsigned cp = c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        // A terminating NUL fails this test, so the loop stops at the string's end before reading
        // past it.
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

static void put_string(json_doc *j, const char *text)
{
    if (!text) {
        puts_raw(j, "null");
        return;
    }
    puts_raw(j, "\"");
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        char esc[8];
        if (*s == '"' || *s == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(*s);
            put(j, esc, 2);
            s++;
        } else if (*s < 0x20 || *s == 0x7F) {
            snprintf(esc, sizeof(esc), "\\u%04x", *s);
            puts_raw(j, esc);
            s++;
        } else {
            int n = utf8_sequence(s);
            if (n == 0) {
                // Only the one offending byte is replaced; scanning resumes at the next byte,
                // which may start a valid sequence.
                puts_raw(j, "\\ufffd");
                s++;
            } else {
                put(j, reinterpret_cast<const char *>(s), static_cast<size_t>(n));
                s += n;
            }
        }
    }
    puts_raw(j, "\"");
}

// The separator before a value and, inside an object, its key.
static void put_key(json_doc *j, const char *key)
{
    // Each nesting level has its own first flag, so a comma goes before every value but the first
    // within the same object or array.
    if (!j->first[j->depth])
        puts_raw(j, ",");
    j->first[j->depth] = false;
    if (key) {
        put_string(j, key);
        puts_raw(j, ":");
    }
}

static void open_level(json_doc *j, const char *key, const char *bracket)
{
    put_key(j, key);
    // The bracket is written before the depth test, so a document nested past JSON_DEPTH still
    // gets its bracket but is marked as overflowing, and json_emit will then refuse it.
    puts_raw(j, bracket);
    if (j->depth + 1 >= JSON_DEPTH) {
        j->overflow = true;
        return;
    }
    j->first[++j->depth] = true;
}

static void close_level(json_doc *j, const char *bracket)
{
    // The depth never drops below zero, so an extra close only writes its bracket.
    if (j->depth > 0)
        j->depth--;
    puts_raw(j, bracket);
}

void json_object(json_doc *j, const char *key)
{
    open_level(j, key, "{");
}

void json_array(json_doc *j, const char *key)
{
    open_level(j, key, "[");
}

void json_end_object(json_doc *j)
{
    close_level(j, "}");
}

void json_end_array(json_doc *j)
{
    close_level(j, "]");
}

void json_string(json_doc *j, const char *key, const char *value)
{
    put_key(j, key);
    put_string(j, value);
}

void json_int(json_doc *j, const char *key, long long value)
{
    char num[32];
    // Thirty-two bytes hold any long long in decimal, whose longest form is 20 characters.
    snprintf(num, sizeof(num), "%lld", value);
    put_key(j, key);
    puts_raw(j, num);
}

void json_bool(json_doc *j, const char *key, bool value)
{
    put_key(j, key);
    puts_raw(j, value ? "true" : "false");
}

void json_null(json_doc *j, const char *key)
{
    put_key(j, key);
    puts_raw(j, "null");
}

void json_raw(json_doc *j, const char *key, const char *text)
{
    put_key(j, key);
    // The text is copied without escaping, so it has to be a complete JSON value, as the elements
    // read back from the history are.
    puts_raw(j, text);
}

// ---- Reading back what the writer wrote (the update history) ------------------

// A recursive-descent check of one JSON value at *p, moving *p past it.
// Strings are taken as the writer leaves them (escapes and UTF-8 checked
// only as far as JSON's grammar goes).
static bool skip_value(const char **p, int depth);

static void skip_space(const char **p)
{
    while (**p == ' ' || **p == '\t' || **p == '\n' || **p == '\r')
        (*p)++;
}

static bool skip_string(const char **p)
{
    const char *s = *p;
    if (*s != '"')
        return false;
    for (s++; *s != '"'; s++) {
        if (static_cast<unsigned char>(*s) < 0x20)
            return false;
        if (*s == '\\') {
            s++;
            if (*s == 'u') {
                for (int i = 1; i <= 4; i++)
                    if (!strchr("0123456789abcdefABCDEF", s[i]) || s[i] == '\0')
                        return false;
                s += 4;
            } else if (!*s || !strchr("\"\\/bfnrt", *s)) {
                return false;
            }
        }
    }
    *p = s + 1;
    return true;
}

static bool skip_digits(const char **p)
{
    const char *s = *p;
    while (**p >= '0' && **p <= '9')
        (*p)++;
    return *p != s;
}

static bool skip_number(const char **p)
{
    // A leading zero takes one digit only: in "012" the number ends before the 1, and the caller
    // then fails on the 1, which is neither a comma nor a closing bracket.
    if (**p == '-')
        (*p)++;
    if (**p == '0')
        (*p)++;
    else if (!skip_digits(p))
        return false;
    if (**p == '.') {
        (*p)++;
        if (!skip_digits(p))
            return false;
    }
    if (**p == 'e' || **p == 'E') {
        (*p)++;
        if (**p == '+' || **p == '-')
            (*p)++;
        if (!skip_digits(p))
            return false;
    }
    return true;
}

static bool skip_word(const char **p, const char *word)
{
    size_t n = strlen(word);
    if (strncmp(*p, word, n) != 0)
        return false;
    *p += n;
    return true;
}

// Recursion bounded by skip_value's depth limit.
// NOLINTNEXTLINE(misc-no-recursion)
static bool skip_members(const char **p, int depth, char close, bool keyed)
{
    (*p)++;
    // Moves past the opening bracket first; an empty "{}" or "[]" is accepted right here.
    skip_space(p);
    if (**p == close) {
        (*p)++;
        return true;
    }
    for (;;) {
        if (keyed) {
            if (!skip_string(p))
                return false;
            skip_space(p);
            if (**p != ':')
                return false;
            (*p)++;
        }
        if (!skip_value(p, depth + 1))
            return false;
        skip_space(p);
        if (**p == close) {
            (*p)++;
            return true;
        }
        if (**p != ',')
            return false;
        (*p)++;
        // After a comma another member must follow, so a trailing comma fails in skip_string or
        // skip_value.
        skip_space(p);
    }
}

// NOLINTNEXTLINE(misc-no-recursion)
static bool skip_value(const char **p, int depth)
{
    // Up to 33 nested levels, from 0 to 32, are accepted before recursion stops.
    if (depth > 32)
        return false;
    skip_space(p);
    switch (**p) {
    case '{':
        return skip_members(p, depth, '}', true);
    case '[':
        return skip_members(p, depth, ']', false);
    case '"':
        return skip_string(p);
    case 't':
        return skip_word(p, "true");
    case 'f':
        return skip_word(p, "false");
    case 'n':
        return skip_word(p, "null");
    default:
        return skip_number(p);
    }
}

bool json_valid_object(const char *text)
{
    const char *p = text;
    skip_space(&p);
    // Only an object is accepted at the top, and only whitespace may follow it.
    if (*p != '{' || !skip_value(&p, 0))
        return false;
    skip_space(&p);
    return *p == '\0';
}

bool json_member(const char *object, const char *key, const char **value, size_t *len)
{
    const char *p = object;
    skip_space(&p);
    if (*p != '{')
        return false;
    p++;
    size_t klen = strlen(key);
    for (;;) {
        skip_space(&p);
        const char *name = p;
        if (!skip_string(&p))
            return false;
        bool match = static_cast<size_t>(p - name) == klen + 2 &&
                     strncmp(name + 1, key, klen) == 0;
        skip_space(&p);
        if (*p != ':')
            return false;
        p++;
        skip_space(&p);
        const char *start = p;
        // Nested values are skipped whole, so only top-level keys can match; the first match is
        // returned, and nothing after it is checked.
        if (!skip_value(&p, 1))
            return false;
        if (match) {
            *value = start;
            *len = static_cast<size_t>(p - start);
            return true;
        }
        skip_space(&p);
        if (*p != ',')
            return false;
        p++;
    }
}

void metric_label(char *out, size_t size, const char *text)
{
    size_t len = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        // The default piece is a backslash followed by the byte, used when the byte is a backslash
        // or a quote.
        char escaped[2] = {'\\', static_cast<char>(*s)};
        const char *piece = escaped;
        size_t n = 2;
        int seq = utf8_sequence(s);
        if (*s == '\n') {
            // A line feed keeps n at 2, matching the two characters of its escape.
            piece = "\\n";
        } else if (*s < 0x20 || *s == 0x7F || seq == 0) {
            // The three UTF-8 bytes of U+FFFD replace a control byte, DEL, or a byte that does not
            // begin a valid sequence.
            piece = "\xEF\xBF\xBD";
            n = 3;
        } else if (*s != '\\' && *s != '"') {
            piece = reinterpret_cast<const char *>(s);
            n = static_cast<size_t>(seq);
        }
        s += seq > 0 ? seq : 1;
        // A piece that does not fit ends the output, so the label is cut only at a character's end
        // and a byte remains for the terminator.
        if (len + n >= size)
            break;
        for (size_t i = 0; i < n; i++)
            out[len++] = piece[i];
    }
    out[len] = '\0';
}
