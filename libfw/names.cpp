// SPDX-License-Identifier: GPL-2.0-or-later
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libfw.h"
#include "names.h"

static bool is_hex_run(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

int devnum_of_path(const char *path)
{
    static const char prefix[] = "/dev/npu";
    const size_t plen = sizeof(prefix) - 1;
    if (strncmp(path, prefix, plen) != 0)
        return -1;
    const char *digits = path + plen;
    size_t n = strlen(digits);
    // Nine digits cannot overflow an int.
    if (n == 0 || n > 9)
        return -1;
    int devnum = 0;
    for (size_t i = 0; i < n; i++) {
        if (!isdigit(static_cast<unsigned char>(digits[i])))
            return -1;
        devnum = devnum * 10 + (digits[i] - '0');
    }
    return devnum;
}

bool is_card_node(const char *path, int devnum)
{
    char base[32];
    snprintf(base, sizeof(base), "/dev/npu%d", devnum);
    size_t n = strlen(base);
    if (strncmp(path, base, n) != 0)
        return false;
    return !isdigit(static_cast<unsigned char>(path[n]));
}

bool is_pci_address(const char *text)
{
    if (strlen(text) != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.')
        return false;
    if (!is_hex_run(text, 4) || !is_hex_run(text + 5, 2) || !is_hex_run(text + 8, 2) ||
        !is_hex_run(text + 11, 1))
        return false;
    unsigned long device = strtoul(text + 8, nullptr, 16);  // up to the '.'
    unsigned long function = strtoul(text + 11, nullptr, 16);
    return device <= 0x1f && function <= 7;
}

bool parse_control_value(const char *text, unsigned *value)
{
    size_t n = strlen(text);
    if (n == 0 || n > 4 || !is_hex_run(text, n))
        return false;
    *value = static_cast<unsigned>(strtoul(text, nullptr, 16));
    return true;
}

int parse_device_number(const char *arg)
{
    // strtol reads as atoi does (white space, a sign, digits up to the
    // first other character), but says when the number is out of range
    // instead of wrapping it onto another card.
    errno = 0;
    long n = strtol(arg, nullptr, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return -1;
    if (n == 0 && strcmp(arg, "0") != 0)
        return -1;
    return static_cast<int>(n);
}
