// SPDX-License-Identifier: GPL-2.0-or-later
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "npu_card.h"

namespace npusim {

namespace {

// A table, one row a line.
// clang-format off
const struct {
    // opcode_name and opcode_by_name search this table row by row, so the first matching row wins.
    uint32_t code;
    const char *name;
} kOpcodes[] = {
    {FW_UPDATE_WHOLE, "FW_UPDATE_WHOLE"},
    {FW_VERSION, "FW_VERSION"},
    {FW_UPDATE_PARTIAL, "FW_UPDATE_PARTIAL"},
    {FW_UPDATE_SUCCESS_COPY, "FW_UPDATE_SUCCESS_COPY"},
    {FW_UPDATE_STATUS, "FW_UPDATE_STATUS"},
    {FW_RECOVERY_DOWNLOAD, "FW_RECOVERY_DOWNLOAD"},
    {FW_RECOVERY_STATUS, "FW_RECOVERY_STATUS"},
};
// clang-format on

}  // namespace

const char *opcode_name(uint32_t op) {
    for (const auto &o : kOpcodes)
        if (o.code == op) return o.name;
    // Codes with no row, including those of unknown commands logged by the firmware, read
    // "UNKNOWN".
    return "UNKNOWN";
}

bool opcode_by_name(const std::string &name, uint32_t *op) {
    // Names match exactly and case-sensitively; *op is left unchanged when none matches.
    for (const auto &o : kOpcodes)
        if (name == o.name) {
            *op = o.code;
            return true;
        }
    return false;
}

// The four named areas; parse_area accepts these names for "memory" lines and DMA faults, and
// area_at looks them up by start address.
const Area kAreas[4] = {
    {"debug", DEBUG_LOG_ADDR, DEBUG_LOG_SIZE, 0x00},
    {"flash", FLASH_LOG_ADDR, FLASH_LOG_SIZE, 0xff},
    {"cursor", FLASH_PTR_ADDR, FLASH_PTR_SIZE, 0xff},
    {"staging", FW_IMAGE_ADDR, FW_IMAGE_SIZE, 0x00},
};

const Area *area_at(uint64_t dev_addr) {
    // Only an area's exact start address matches; an address inside an area gives null.
    for (const Area &a : kAreas)
        if (a.addr == dev_addr) return &a;
    return nullptr;
}

namespace {

using Words = std::vector<std::string>;
using Lines = std::vector<std::string>;

Words words_of(const std::string &line) {
    // Splits on any whitespace, so runs of blanks and tabs count as one separator.
    std::istringstream in(line);
    Words w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// The text after the first `n` words, trimmed: version texts may hold spaces.
std::string rest_of(const std::string &line, size_t n) {
    // Skips leading blanks and then `n` words with the blanks after each. A line with no more than
    // `n` words gives "".
    size_t p = line.find_first_not_of(" \t");
    for (size_t i = 0; i < n && p != std::string::npos; i++) {
        p = line.find_first_of(" \t", p);
        if (p != std::string::npos) p = line.find_first_not_of(" \t", p);
    }
    if (p == std::string::npos) return "";
    // Trailing spaces, tabs and carriage returns are trimmed, so a CRLF host file reads the same
    // as an LF one.
    size_t e = line.find_last_not_of(" \t\r");
    return line.substr(p, e - p + 1);
}

bool parse_u64(const std::string &s, uint64_t *v) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal.
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // errno catches overflow and *end trailing text; the leading '-' is tested because strtoull
    // accepts and negates it.
    if (errno || *end || s[0] == '-') return false;
    *v = x;
    return true;
}

bool parse_u32(const std::string &s, uint32_t *v) {
    uint64_t x;
    // A value above 32 bits is rejected rather than truncated.
    if (!parse_u64(s, &x) || x > 0xffffffffULL) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

// Opcode names are tried first, then any 32-bit number.
bool parse_opcode(const std::string &s, uint32_t *op) { return opcode_by_name(s, op) || parse_u32(s, op); }

bool valid_node_name(const std::string &n, int devnum) {
    // "npu" plus at least one digit, all digits.
    if (n.size() < 4 || n.compare(0, 3, "npu") != 0) return false;
    for (size_t i = 3; i < n.size(); i++)
        if (n[i] < '0' || n[i] > '9') return false;
    // The number is compared by value, so "npu01" is accepted for device 1.
    return strtol(n.c_str() + 3, nullptr, 10) == devnum;
}

std::string resolve(const std::string &file, const std::string &base_dir) {
    // Empty and absolute names, or no base directory, are used unchanged.
    if (file.empty() || file[0] == '/' || base_dir.empty()) return file;
    return base_dir + "/" + file;
}

// A named area or a device address inside card memory.
bool parse_area(const std::string &s, uint64_t *addr) {
    for (const Area &a : kAreas)
        if (s == a.name) {
            *addr = a.addr;
            return true;
        }
    // Outside the named areas, any address below the card memory size is accepted, not only an
    // area start.
    return parse_u64(s, addr) && *addr < kCardMemorySize;
}

std::string hex(uint64_t v, int width = 0) {
    char buf[24];
    // `width` pads the digits with zeros: hex(0x40, 4) gives "0x0040".
    snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

std::string duration_text(const Duration &d) { return d.never ? "never" : format_duration(d.ns); }

// ---- The lines of a card ------------------------------------------------------

// What a line's reader gets: the words after the keyword and the text they
// make up, with relative file names taken from `base_dir`.
// (cppcheck does not see the readers' uses of the reference members.)
struct Args {
    // The members are references into the caller's values and live only for the call, so a reader
    // copies whatever it keeps.
    const Words &w;
    // cppcheck-suppress unusedStructMember
    const std::string &rest;
    // cppcheck-suppress unusedStructMember
    const std::string &base_dir;
};

// One kind of line. `read` applies it to a card; `write` gives the lines the
// host file keeps of it (none while it says nothing); `fault` gives what
// `show` lists among the card's faults. `args` is the number of words after
// the keyword, or -1 when the reader checks them itself.
struct Field {
    const char *keyword;  // one or two words
    int args;
    // apply_card_line judges the read by whether *error was set, not by the return value, so a
    // failing reader must set it.
    bool (*read)(Card &, const Args &, std::string *error);
    // A null write keeps the line out of the saved host file; a null fault keeps it out of the
    // fault list.
    void (*write)(const Card &, const char *keyword, Lines &out);
    void (*fault)(const Card &, const char *keyword, Lines &out);
};

// "fault busy" lists as "busy", "missing busname" as "missing:busname".
std::string fault_token(const char *keyword) {
    std::string t = keyword;
    // Only the first space left after "fault " is stripped becomes ':', so "fault mgmt-fail" gives
    // "mgmt-fail".
    if (t.compare(0, 6, "fault ") == 0) t.erase(0, 6);
    size_t sp = t.find(' ');
    if (sp != std::string::npos) t[sp] = ':';
    return t;
}

template <bool Faults::*M>
constexpr Field flag(const char *keyword) {
    // A flag line can only set its flag; "fault none" is the one line that clears it.
    return {keyword, 0, [](Card &c, const Args &, std::string *) { return c.faults.*M = true; },
            [](const Card &c, const char *k, Lines &out) {
                if (c.faults.*M) out.push_back(k);
            },
            [](const Card &c, const char *k, Lines &out) {
                if (c.faults.*M) out.push_back(fault_token(k));
            }};
}

// `fault install-never` and the like: shown as a fault, kept as the duration.
template <Duration Faults::*M>
constexpr Field never(const char *keyword) {
    // No write of its own: the duration row saves the setting as "never", which reads back to the
    // same state.
    return {keyword, 0, [](Card &c, const Args &, std::string *) { return (c.faults.*M).never = true; }, nullptr,
            [](const Card &c, const char *k, Lines &out) {
                if ((c.faults.*M).never) out.push_back(fault_token(k));
            }};
}

template <Duration Faults::*M>
constexpr Field duration(const char *keyword) {
    // Always written, e.g. "install-time 3s", so the duration survives a save whether or not it
    // was given.
    return {keyword, 1,
            [](Card &c, const Args &a, std::string *error) {
                if (parse_duration(a.w[0], &(c.faults.*M))) return true;
                *error = "expected a duration such as 3s, 500ms or never";
                return false;
            },
            [](const Card &c, const char *k, Lines &out) {
                out.push_back(std::string(k) + " " + duration_text(c.faults.*M));
            },
            nullptr};
}

template <std::set<std::string> Faults::*M>
constexpr Field node_set(const char *keyword) {
    // Repeated lines with the same node add nothing; the set writes its nodes in sorted order.
    return {keyword, 1, [](Card &c, const Args &a, std::string *) { return (c.faults.*M).insert(a.w[0]), true; },
            [](const Card &c, const char *k, Lines &out) {
                for (const auto &n : c.faults.*M) out.push_back(std::string(k) + " " + n);
            },
            [](const Card &c, const char *k, Lines &out) {
                for (const auto &n : c.faults.*M) out.push_back(fault_token(k) + ":" + n);
            }};
}

template <DmaFault Faults::*M>
constexpr Field dma(const char *keyword) {
    // Zero or one word: none means any area, one names an area or an address in card memory; a
    // later line replaces the earlier one whole.
    return {keyword, -1,
            [](Card &c, const Args &a, std::string *error) {
                DmaFault d;
                d.on = true;
                if (a.w.size() > 1 || (a.w.size() == 1 && !parse_area(a.w[0], &d.area))) {
                    *error = "expected nothing or a card-memory area";
                    return false;
                }
                d.any_area = a.w.empty();
                c.faults.*M = d;
                return true;
            },
            [](const Card &c, const char *k, Lines &out) {
                const DmaFault &d = c.faults.*M;
                if (d) out.push_back(std::string(k) + (d.any_area ? "" : " " + hex(d.area)));
            },
            [](const Card &c, const char *k, Lines &out) {
                const DmaFault &d = c.faults.*M;
                if (d) out.push_back(fault_token(k) + (d.any_area ? "" : " " + hex(d.area)));
            }};
}

// Runtime state: a version text kept while set.
template <std::string Card::*M>
constexpr Field text(const char *keyword) {
    // Takes the whole trimmed text after the keyword; an empty text clears the value, and an empty
    // value is not written back.
    return {keyword, -1, [](Card &c, const Args &a, std::string *) { return c.*M = a.rest, true; },
            [](const Card &c, const char *k, Lines &out) {
                if (!(c.*M).empty()) out.push_back(std::string(k) + " " + c.*M);
            },
            nullptr};
}

// Runtime state: a yes/no kept while yes.
template <bool Card::*M>
constexpr Field yes(const char *keyword) {
    return {keyword, 1,
            [](Card &c, const Args &a, std::string *error) {
                // Only "yes" and "no" are accepted; "no" clears the value, which is then left out
                // of the saved file.
                if (a.w[0] != "yes" && a.w[0] != "no") {
                    *error = "expected yes or no";
                    return false;
                }
                c.*M = a.w[0] == "yes";
                return true;
            },
            [](const Card &c, const char *k, Lines &out) {
                if (c.*M) out.push_back(std::string(k) + " yes");
            },
            nullptr};
}

bool read_pci_address(const std::string &s, std::string *to, std::string *error) {
    // The whole syntax check is valid_pci_address; the text is stored as given.
    if (!valid_pci_address(s)) {
        *error = "'" + s + "' is not a PCI address like 0000:01:00.0";
        return false;
    }
    *to = s;
    return true;
}

bool read_bridge_control(const Args &a, uint16_t *v, std::string *error) {
    uint64_t x;
    // Base 0 applies, so "0x0040" and "64" give the same value.
    if (!parse_u64(a.w[0], &x) || x > 0xffff) {
        *error = "not a 16-bit value";
        return false;
    }
    *v = static_cast<uint16_t>(x);
    return true;
}

bool read_mgmt_fault(Card &c, const Args &a, bool fail, std::string *error) {
    MgmtFault m;
    m.fail = fail;
    if (a.w.empty() || !parse_opcode(a.w[0], &m.opcode)) {
        *error = "bad opcode";
        return false;
    }
    // mgmt-fail takes OPCODE or OPCODE after N, mgmt-status takes OPCODE VALUE; the opcode may be
    // a name or a number.
    bool ok = fail ? a.w.size() == 1 || (a.w.size() == 3 && a.w[1] == "after" && parse_u32(a.w[2], &m.after))
                   : a.w.size() == 2 && parse_u32(a.w[1], &m.status);
    if (!ok) {
        *error = fail ? "expected OPCODE [after N]" : "expected OPCODE VALUE";
        return false;
    }
    // Every line appends an entry, so repeating a line for one opcode adds a second entry rather
    // than replacing the first.
    c.faults.mgmt.push_back(m);
    return true;
}

void write_mgmt_faults(const Card &c, const char *k, Lines &out, bool fail) {
    // The opcode is written as a number, which parse_opcode reads back; an "after" of 0 is left
    // out.
    for (const auto &m : c.faults.mgmt)
        if (m.fail == fail)
            out.push_back(
                std::string(k) + " " + std::to_string(m.opcode) +
                (fail ? (m.after ? " after " + std::to_string(m.after) : "") : " " + std::to_string(m.status)));
}

void show_mgmt_faults(const Card &c, const char *k, Lines &out, bool fail) {
    // For opcode 5, a failure after 3 lists as "mgmt-fail:5@3" and a status of 2 as
    // "mgmt-status:5=2".
    for (const auto &m : c.faults.mgmt)
        if (m.fail == fail)
            out.push_back(fault_token(k) + ":" + std::to_string(m.opcode) +
                          (fail ? (m.after ? "@" + std::to_string(m.after) : "") : "=" + std::to_string(m.status)));
}

// Built at start-up, before the simulator does anything: an allocation
// failure there can only end it.
// NOLINTNEXTLINE(cert-err58-cpp)
const Field kFields[] = {
    // The description.
    {"node", 1,
     [](Card &c, const Args &a, std::string *error) {
         // The name must be "npu" followed by this card's own device number.
         if (valid_node_name(a.w[0], c.devnum)) return c.node = a.w[0], true;
         *error = "'" + a.w[0] + "' is not npu followed by the device number";
         return false;
     },
     [](const Card &c, const char *k, Lines &out) { out.push_back(std::string(k) + " " + c.node); }, nullptr},
    {"address", 1,
     [](Card &c, const Args &a, std::string *error) { return read_pci_address(a.w[0], &c.address, error); },
     [](const Card &c, const char *k, Lines &out) { out.push_back(std::string(k) + " " + c.address); }, nullptr},
    {"bridge", 1,
     [](Card &c, const Args &a, std::string *error) {
         // Marked as given even for "none", so parse_host does not derive a default bridge for the
         // card.
         c.bridge_given = true;
         if (a.w[0] == "none") return c.bridge.clear(), true;
         return read_pci_address(a.w[0], &c.bridge, error);
     },
     [](const Card &c, const char *k, Lines &out) {
         out.push_back(std::string(k) + " " + (c.bridge.empty() ? "none" : c.bridge));
     },
     nullptr},
    {"bridge-control", 1,
     [](Card &c, const Args &a, std::string *error) {
         if (!read_bridge_control(a, &c.bridge_control, error)) return false;
         // Setting the configured value also sets the runtime one, so a "bridge-control-now" line
         // must follow it to take effect; format_host writes them in that order.
         c.bridge_control_now = c.bridge_control;
         return true;
     },
     [](const Card &c, const char *k, Lines &out) { out.push_back(std::string(k) + " " + hex(c.bridge_control, 4)); },
     nullptr},
    {"version", -1,
     [](Card &c, const Args &a, std::string *error) {
         if (a.rest.empty()) *error = "missing text";
         else c.version = a.rest;
         // The version is the whole text after the keyword, spaces included.
         return !a.rest.empty();
     },
     [](const Card &c, const char *k, Lines &out) { out.push_back(std::string(k) + " " + c.version); }, nullptr},
    {"memory", 2,
     [](Card &c, const Args &a, std::string *error) {
         Fixture fx;
         // The area is a named area or an address in card memory; the file name is only resolved
         // here, not opened.
         if (!parse_area(a.w[0], &fx.addr)) {
             *error = "area is debug, flash, cursor, staging or a device address";
             return false;
         }
         fx.file = resolve(a.w[1], a.base_dir);
         c.fixtures.push_back(fx);
         return true;
     },
     nullptr, nullptr},
    duration<&Faults::install>("install-time"),
    duration<&Faults::migrate>("migrate-time"),
    duration<&Faults::recover>("recovery-time"),
    dma<&Faults::dma_to_fail>("fault dma-to-device"),
    dma<&Faults::dma_from_fail>("fault dma-from-device"),
    flag<&Faults::corrupt_readback>("fault corrupt-readback"),
    flag<&Faults::no_rescan>("fault no-rescan"),
    never<&Faults::install>("fault install-never"),
    never<&Faults::migrate>("fault migrate-never"),
    never<&Faults::recover>("fault recovery-never"),
    {"fault mgmt-fail", -1, [](Card &c, const Args &a, std::string *e) { return read_mgmt_fault(c, a, true, e); },
     [](const Card &c, const char *k, Lines &out) { write_mgmt_faults(c, k, out, true); },
     [](const Card &c, const char *k, Lines &out) { show_mgmt_faults(c, k, out, true); }},
    {"fault mgmt-status", -1, [](Card &c, const Args &a, std::string *e) { return read_mgmt_fault(c, a, false, e); },
     [](const Card &c, const char *k, Lines &out) { write_mgmt_faults(c, k, out, false); },
     [](const Card &c, const char *k, Lines &out) { show_mgmt_faults(c, k, out, false); }},
    node_set<&Faults::busy_nodes>("fault busy"),
    node_set<&Faults::noaccess_nodes>("fault no-access"),
    {"fault none", 0, [](Card &c, const Args &, std::string *) { return c.faults = Faults(), true; }, nullptr, nullptr},
    {"missing busname", 0, [](Card &c, const Args &, std::string *) { return c.has_busname = false, true; },
     [](const Card &c, const char *k, Lines &out) {
         // Clearing the presence flags is one-way here; only a card without busname is written
         // back or listed as a fault.
         if (!c.has_busname) out.push_back(k);
     },
     [](const Card &c, const char *k, Lines &out) {
         if (!c.has_busname) out.push_back(fault_token(k));
     }},
    {"missing fw_version", 0, [](Card &c, const Args &, std::string *) { return c.has_fw_version = false, true; },
     [](const Card &c, const char *k, Lines &out) {
         if (!c.has_fw_version) out.push_back(k);
     },
     [](const Card &c, const char *k, Lines &out) {
         if (!c.has_fw_version) out.push_back(fault_token(k));
     }},
    {"missing", 1, [](Card &c, const Args &a, std::string *) { return c.missing_nodes.insert(a.w[0]), true; },
     [](const Card &c, const char *k, Lines &out) {
         // Every missing node is written back on its own line and listed as "missing:NODE".
         for (const auto &n : c.missing_nodes) out.push_back(std::string(k) + " " + n);
     },
     [](const Card &c, const char *k, Lines &out) {
         for (const auto &n : c.missing_nodes) out.push_back(std::string(k) + ":" + n);
     }},

    // Runtime state that npusim writes back.
    {"bridge-control-now", 1,
     [](Card &c, const Args &a, std::string *error) { return read_bridge_control(a, &c.bridge_control_now, error); },
     [](const Card &c, const char *k, Lines &out) {
         // Written only when the runtime value differs from the configured one, which is the
         // default after reading "bridge-control".
         if (c.bridge_control_now != c.bridge_control)
             out.push_back(std::string(k) + " " + hex(c.bridge_control_now, 4));
     },
     nullptr},
    {"present", 1,
     [](Card &c, const Args &a, std::string *error) {
         if (a.w[0] != "yes" && a.w[0] != "no") {
             *error = "expected yes or no";
             return false;
         }
         // Unlike the yes/no runtime rows, present is always written back, with its value.
         c.present = a.w[0] == "yes";
         return true;
     },
     [](const Card &c, const char *k, Lines &out) { out.push_back(std::string(k) + (c.present ? " yes" : " no")); },
     nullptr},
    {"job", -1,
     [](Card &c, const Args &a, std::string *error) {
         uint64_t start;
         // The kind is not checked here; the version is the text after the kind and the start time
         // and may be empty.
         if (a.w.size() < 2 || !parse_u64(a.w[1], &start)) {
             *error = "expected KIND START [VERSION]";
             return false;
         }
         c.job = Job{a.w[0], start, rest_of(a.rest, 2)};
         return true;
     },
     [](const Card &c, const char *k, Lines &out) {
         if (!c.job.kind.empty())
             out.push_back(std::string(k) + " " + c.job.kind + " " + std::to_string(c.job.start) + " " + c.job.version);
     },
     nullptr},
    {"pending", -1,
     [](Card &c, const Args &a, std::string *error) {
         // Only whole and partial can be pending, matching the cases reset boots.
         if (a.w.size() < 2 || (a.w[0] != "whole" && a.w[0] != "partial")) {
             *error = "expected whole|partial VERSION";
             return false;
         }
         c.pending_kind = a.w[0];
         c.pending_version = rest_of(a.rest, 1);
         return true;
     },
     [](const Card &c, const char *k, Lines &out) {
         if (!c.pending_kind.empty()) out.push_back(std::string(k) + " " + c.pending_kind + " " + c.pending_version);
     },
     nullptr},
    text<&Card::trial_of>("trial-of"),
    yes<&Card::migrated>("migrated"),
    text<&Card::recovery_version>("recovery"),
    yes<&Card::recovery_done>("recovery-done"),
};

// The row for a line: its first two words, else its first word.
const Field *field_of(const Words &w, size_t *keyword_words) {
    // Two-word keywords are tried first, so "missing busname" matches its own row rather than
    // "missing" with node "busname".
    for (size_t n : {size_t(2), size_t(1)}) {
        if (w.size() < n) continue;
        std::string k = n == 2 ? w[0] + " " + w[1] : w[0];
        for (const Field &f : kFields)
            if (k == f.keyword) {
                *keyword_words = n;
                return &f;
            }
    }
    return nullptr;
}

}  // namespace

bool parse_duration(const std::string &text, Duration *d) {
    // "never" is a separate case; any other text needs a number followed by ns, us, ms or s.
    if (text == "never") {
        *d = Duration{true, 0};
        return true;
    }
    static const struct {
        const char *unit;
        uint64_t ns;
    } units[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    for (const auto &u : units) {
        size_t n = strlen(u.unit);
        if (text.size() <= n || text.compare(text.size() - n, n, u.unit) != 0) continue;
        std::string num = text.substr(0, text.size() - n);
        // A suffix that is not preceded by a digit is skipped so the next unit can be tried.
        if (num.back() < '0' || num.back() > '9') continue;  // "ms" must not read as "s"
        uint64_t v;
        if (!parse_u64(num, &v)) return false;
        *d = Duration{false, v * u.ns};
        return true;
    }
    return false;
}

// Uses the largest unit that divides the value exactly: 1500000 gives "1500us", and 0 gives "0ns".
std::string format_duration(uint64_t ns) {
    static const struct {
        const char *unit;
        uint64_t ns;
    } units[] = {{"s", 1000000000}, {"ms", 1000000}, {"us", 1000}};
    for (const auto &u : units)
        if (ns % u.ns == 0 && ns) return std::to_string(ns / u.ns) + u.unit;
    return std::to_string(ns) + "ns";
}

bool valid_pci_address(const std::string &a) {
    unsigned d, b, s, f;
    char tail;
    // The widths bound every field, none can overflow.
    // NOLINTNEXTLINE(cert-err34-c)
    if (a.size() != 12 || sscanf(a.c_str(), "%4x:%2x:%2x.%1x%c", &d, &b, &s, &f, &tail) != 4) return false;
    // Upper-case hex is rejected, so each address has one spelling and addresses compare correctly
    // as text.
    for (char ch : a)
        if (ch >= 'A' && ch <= 'F') return false;
    // A slot runs from 0 to 31 and a function from 0 to 7.
    return s < 32 && f < 8;
}

Card *Host::card(int devnum) {
    // Returns the first card with the number, or null; parse_host keeps device numbers unique.
    for (auto &c : cards)
        if (c.devnum == devnum) return &c;
    return nullptr;
}

Card *Host::card_at(const std::string &address) {
    // Returns the first card with the address, or null; parse_host keeps addresses unique.
    for (auto &c : cards)
        if (c.address == address) return &c;
    return nullptr;
}

// Groups cards by bridge in order of first appearance; a bridge's control value comes from its
// first card, and parse_host requires all its cards to agree.
std::vector<Bridge> Host::bridges() const {
    std::vector<Bridge> v;
    for (const Card &c : cards) {
        if (c.bridge.empty()) continue;
        Bridge *b = nullptr;
        for (auto &x : v)
            if (x.address == c.bridge) b = &x;
        if (!b) {
            v.push_back(Bridge{c.bridge, c.bridge_control_now, {}});
            b = &v.back();
        }
        b->nodes.push_back(c.node);
    }
    return v;
}

// Bit 0x40 is the secondary bus reset bit of the PCI bridge control register; a card without a
// bridge is never in reset.
bool Host::bus_in_reset(const Card &c) const { return !c.bridge.empty() && (c.bridge_control_now & 0x40); }

bool apply_card_line(Card *c, const std::string &line, const std::string &base_dir, std::string *error) {
    Words w = words_of(line);
    // Blank lines are accepted; '#' comments are skipped by parse_host before reaching here.
    if (w.empty()) return true;
    size_t n = 0;
    const Field *f = field_of(w, &n);
    // For a line starting "fault", the error names the second word, since that is the fault that
    // went unrecognised.
    if (!f) {
        *error = w[0] == "fault" && w.size() > 1 ? "unknown fault '" + w[1] + "'" : "unknown keyword '" + w[0] + "'";
        return false;
    }
    Words args(w.begin() + static_cast<long>(n), w.end());
    std::string err;
    // A wrong argument count fails before the reader runs, so the reader of a fixed-count row may
    // index its words freely.
    if (f->args >= 0 && args.size() != static_cast<size_t>(f->args))
        err = "expected " + std::to_string(f->args) + " argument(s)";
    else f->read(*c, Args{args, rest_of(line, n), base_dir}, &err);
    if (err.empty()) return true;
    *error = std::string(f->keyword) + ": " + err;
    return false;
}

bool parse_host(const std::string &text, const std::string &base_dir, Host *host, std::string *error) {
    // Parsing goes into a local Host, so *host is left untouched when any line fails.
    Host h;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string &msg) {
        *error = "line " + std::to_string(lineno) + ": " + msg;
        return false;
    };
    while (std::getline(in, line)) {
        lineno++;
        Words w = words_of(line);
        // A line is a comment only when its first word starts with '#'; a '#' later in a line is
        // read as an argument.
        if (w.empty() || w[0][0] == '#') continue;
        if (w[0] == "card") {
            uint64_t n;
            // Device numbers run from 0 to 9999 and may appear only once.
            if (w.size() != 2 || !parse_u64(w[1], &n) || n > 9999) return fail("card: expected a device number");
            if (h.card(static_cast<int>(n))) return fail("card " + w[1] + " given twice");
            if (h.cards.size() == kMaxCards) return fail("more than 16 cards");
            Card c;
            c.devnum = static_cast<int>(n);
            h.cards.push_back(c);
            continue;
        }
        // A clock line may come anywhere, even before the first card; the last one wins.
        if (w[0] == "clock") {
            if (w.size() != 2 || !parse_u64(w[1], &h.clock_ns)) return fail("clock: expected nanoseconds");
            continue;
        }
        if (h.cards.empty()) return fail("'" + w[0] + "' before the first card line");
        std::string err;
        // Every other line applies to the card opened most recently.
        if (!apply_card_line(&h.cards.back(), line, base_dir, &err)) return fail(err);
    }
    for (Card &c : h.cards) {
        // Defaults for what was not given: card 0 becomes node "npu0" at "0000:01:00.0", the bus
        // being the device number plus one modulo 256.
        if (c.node.empty()) c.node = "npu" + std::to_string(c.devnum);
        if (c.address.empty()) {
            char a[16];
            snprintf(a, sizeof a, "0000:%02x:00.0", (c.devnum + 1) & 0xff);
            c.address = a;
        }
        if (!c.bridge_given) {
            // The default bridge sits on bus 0 with the card's bus as its slot: "0000:01:00.0"
            // gives "0000:00:01.0", one bridge per card.
            c.bridge = c.address.substr(0, 5) + "00:" + c.address.substr(5, 2) + ".0";
            c.bridge_given = true;
        }
    }
    // Every ordered pair is checked, including a card against itself, so a card whose bridge is
    // its own address is rejected.
    for (size_t i = 0; i < h.cards.size(); i++)
        for (size_t j = 0; j < h.cards.size(); j++) {
            const Card &a = h.cards[i], &b = h.cards[j];
            if (i != j && a.address == b.address) {
                *error = "cards " + std::to_string(a.devnum) + " and " + std::to_string(b.devnum) +
                         " share the address " + a.address;
                return false;
            }
            if (a.bridge == b.address) {
                *error = "bridge " + a.bridge + " is also a card's address";
                return false;
            }
            // Cards behind one bridge must agree on both control values, since Host::bridges
            // reports the first card's value for all of them.
            if (i < j && !a.bridge.empty() && a.bridge == b.bridge &&
                (a.bridge_control != b.bridge_control || a.bridge_control_now != b.bridge_control_now)) {
                *error = "cards below bridge " + a.bridge + " give different bridge-control values";
                return false;
            }
        }
    *host = h;
    return true;
}

std::string format_host(const Host &h) {
    std::ostringstream o;
    o << "# npusim host state\n";
    o << "clock " << h.clock_ns << "\n";
    for (const Card &c : h.cards) {
        o << "\ncard " << c.devnum << "\n";
        Lines lines;
        for (const Field &f : kFields)
            if (f.write) f.write(c, f.keyword, lines);
        for (const auto &l : lines) o << l << "\n";
    }
    return o.str();
}

std::string card_faults(const Card &c) {
    Lines tokens;
    for (const Field &f : kFields)
        if (f.fault) f.fault(c, f.keyword, tokens);
    std::string s;
    for (const auto &t : tokens) s += (s.empty() ? "" : ",") + t;
    return s.empty() ? "none" : s;
}

Host default_host() {
    Host h;
    std::string err;
    // The fixed text always parses, so the error is not checked: two cards numbered 0 and 1 with
    // all defaults.
    parse_host("card 0\ncard 1\n", "", &h, &err);
    return h;
}

}  // namespace npusim
