// SPDX-License-Identifier: GPL-2.0-or-later
// Reading names from command output on arbitrary text: the checks that
// guard what goes into shell commands accept only their exact forms.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();  // stops at the first NUL, as a C string does

    if (is_pci_address(s)) {
        CHECK(strlen(s) == 12);
        for (size_t i = 0; i < 12; i++)
            CHECK(isxdigit(static_cast<unsigned char>(s[i])) || i == 4 || i == 7 || i == 10);
    }

    unsigned value = 0;
    if (parse_control_value(s, &value))
        CHECK(value <= 0xffff && strlen(s) >= 1 && strlen(s) <= 4);

    int devnum = devnum_of_path(s);
    if (devnum >= 0) {
        CHECK(strncmp(s, "/dev/npu", 8) == 0);
        CHECK(is_card_node(s, devnum) || s[8] == '0');
    }
    return 0;
}
