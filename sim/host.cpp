#include "host.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "libfw.h"

namespace npusim {

namespace {

std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// The text after the first word, trimmed: version texts may hold spaces.
std::string rest_of(const std::string &line) {
    size_t p = line.find_first_not_of(" \t");
    p = line.find_first_of(" \t", p);
    if (p == std::string::npos) return "";
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos) return "";
    size_t e = line.find_last_not_of(" \t\r");
    return line.substr(p, e - p + 1);
}

bool parse_u64(const std::string &s, uint64_t *v) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    if (errno || *end || s[0] == '-') return false;
    *v = x;
    return true;
}

struct OpcodeName {
    uint32_t code;
    const char *name;
};
const OpcodeName kOpcodes[] = {
    {FW_UPDATE_WHOLE, "FW_UPDATE_WHOLE"},         {FW_VERSION, "FW_VERSION"},
    {FW_UPDATE_PARTIAL, "FW_UPDATE_PARTIAL"},     {FW_UPDATE_SUCCESS_COPY, "FW_UPDATE_SUCCESS_COPY"},
    {FW_UPDATE_STATUS, "FW_UPDATE_STATUS"},       {FW_RECOVERY_DOWNLOAD, "FW_RECOVERY_DOWNLOAD"},
    {FW_RECOVERY_STATUS, "FW_RECOVERY_STATUS"},
};

bool parse_opcode(const std::string &s, uint32_t *op) {
    for (const auto &o : kOpcodes)
        if (s == o.name) {
            *op = o.code;
            return true;
        }
    uint64_t v;
    if (!parse_u64(s, &v) || v > 0xffffffffULL) return false;
    *op = static_cast<uint32_t>(v);
    return true;
}

bool valid_node_name(const std::string &n, int devnum) {
    if (n.size() < 4 || n.compare(0, 3, "npu") != 0) return false;
    for (size_t i = 3; i < n.size(); i++)
        if (n[i] < '0' || n[i] > '9') return false;
    return strtol(n.c_str() + 3, nullptr, 10) == devnum;
}

std::string resolve(const std::string &file, const std::string &base_dir) {
    if (file.empty() || file[0] == '/' || base_dir.empty()) return file;
    return base_dir + "/" + file;
}

bool parse_area(const std::string &s, uint64_t *addr) {
    if (s == "debug") *addr = DEBUG_LOG_ADDR;
    else if (s == "flash") *addr = FLASH_LOG_ADDR;
    else if (s == "cursor") *addr = FLASH_PTR_ADDR;
    else if (s == "staging") *addr = FW_IMAGE_ADDR;
    else return parse_u64(s, addr) && *addr < kCardMemorySize;
    return true;
}

bool yes_no(const std::string &s, bool *v) {
    if (s == "yes") *v = true;
    else if (s == "no") *v = false;
    else return false;
    return true;
}

bool apply_fault(Card *c, const std::vector<std::string> &w, std::string *error) {
    const std::string &f = w.size() > 1 ? w[1] : std::string();
    auto need = [&](size_t n) {
        if (w.size() == n) return true;
        *error = "fault " + f + ": wrong number of arguments";
        return false;
    };
    if (f == "none") {
        Card fresh;
        c->dma_to_fail = c->dma_from_fail = DmaFault();
        c->corrupt_readback = c->no_rescan = false;
        c->mgmt_faults.clear();
        c->busy_nodes.clear();
        c->noaccess_nodes.clear();
        c->install = fresh.install;
        c->migrate = fresh.migrate;
        c->recover = fresh.recover;
        return need(2);
    }
    if (f == "dma-to-device" || f == "dma-from-device") {
        DmaFault d;
        d.on = true;
        if (w.size() == 3) {
            d.any_area = false;
            if (!parse_area(w[2], &d.area)) {
                *error = "fault " + f + ": bad card-memory area";
                return false;
            }
        } else if (!need(2)) {
            return false;
        }
        (f == "dma-to-device" ? c->dma_to_fail : c->dma_from_fail) = d;
        return true;
    }
    if (f == "corrupt-readback") return (c->corrupt_readback = true, need(2));
    if (f == "no-rescan") return (c->no_rescan = true, need(2));
    if (f == "install-never") return (c->install.never = true, need(2));
    if (f == "migrate-never") return (c->migrate.never = true, need(2));
    if (f == "recovery-never") return (c->recover.never = true, need(2));
    if (f == "busy" || f == "no-access") {
        if (!need(3)) return false;
        (f == "busy" ? c->busy_nodes : c->noaccess_nodes).insert(w[2]);
        return true;
    }
    if (f == "mgmt-fail" || f == "mgmt-status") {
        MgmtFault m;
        m.fail = f == "mgmt-fail";
        uint64_t v = 0;
        if (w.size() < 3 || !parse_opcode(w[2], &m.opcode)) {
            *error = "fault " + f + ": bad opcode";
            return false;
        }
        if (m.fail && w.size() == 5 && w[3] == "after" && parse_u64(w[4], &v) && v <= 0xffffffffULL) {
            m.after = static_cast<uint32_t>(v);
        } else if (m.fail && w.size() != 3) {
            *error = "fault mgmt-fail: expected OPCODE [after N]";
            return false;
        } else if (!m.fail) {
            if (w.size() != 4 || !parse_u64(w[3], &v) || v > 0xffffffffULL) {
                *error = "fault mgmt-status: expected OPCODE VALUE";
                return false;
            }
            m.status = static_cast<uint32_t>(v);
        }
        c->mgmt_faults.push_back(m);
        return true;
    }
    *error = "unknown fault '" + f + "'";
    return false;
}

}  // namespace

bool parse_duration(const std::string &text, Duration *d) {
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
        if (num.back() < '0' || num.back() > '9') continue;  // "ms" must not read as "s"
        uint64_t v;
        if (!parse_u64(num, &v)) return false;
        *d = Duration{false, v * u.ns};
        return true;
    }
    return false;
}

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
    for (char ch : a)
        if (ch >= 'A' && ch <= 'F') return false;
    return s < 32 && f < 8;
}

Card *Host::card(int devnum) {
    for (auto &c : cards)
        if (c.devnum == devnum) return &c;
    return nullptr;
}

Card *Host::card_at(const std::string &address) {
    for (auto &c : cards)
        if (c.address == address) return &c;
    return nullptr;
}

bool apply_card_line(Card *c, const std::string &line, const std::string &base_dir, std::string *error) {
    std::vector<std::string> w = words_of(line);
    if (w.empty()) return true;
    const std::string &k = w[0];
    auto args = [&](size_t n) {
        if (w.size() == n + 1) return true;
        *error = k + ": expected " + std::to_string(n) + " argument(s)";
        return false;
    };
    if (k == "version") {
        c->version = rest_of(line);
        if (c->version.empty()) *error = "version: missing text";
        return !c->version.empty();
    }
    if (k == "node") {
        if (!args(1)) return false;
        if (!valid_node_name(w[1], c->devnum)) {
            *error = "node: '" + w[1] + "' is not npu followed by the device number";
            return false;
        }
        c->node = w[1];
        return true;
    }
    if (k == "address" || k == "bridge") {
        if (!args(1)) return false;
        if (k == "bridge" && w[1] == "none") {
            c->bridge.clear();
            return true;
        }
        if (!valid_pci_address(w[1])) {
            *error = k + ": '" + w[1] + "' is not a PCI address like 0000:01:00.0";
            return false;
        }
        (k == "address" ? c->address : c->bridge) = w[1];
        return true;
    }
    if (k == "bridge-control") {
        uint64_t v;
        if (!args(1)) return false;
        if (!parse_u64(w[1], &v) || v > 0xffff) {
            *error = "bridge-control: not a 16-bit value";
            return false;
        }
        c->bridge_control = static_cast<uint16_t>(v);
        return true;
    }
    if (k == "missing") {
        if (!args(1)) return false;
        if (w[1] == "busname") c->has_busname = false;
        else if (w[1] == "fw_version") c->has_fw_version = false;
        else c->missing_nodes.insert(w[1]);
        return true;
    }
    if (k == "memory") {
        Fixture fx;
        if (!args(2)) return false;
        if (!parse_area(w[1], &fx.addr)) {
            *error = "memory: area is debug, flash, cursor, staging or a device address";
            return false;
        }
        fx.file = resolve(w[2], base_dir);
        c->fixtures.push_back(fx);
        return true;
    }
    if (k == "install-time" || k == "migrate-time" || k == "recovery-time") {
        if (!args(1)) return false;
        Duration *d = k[0] == 'i' ? &c->install : k[0] == 'm' ? &c->migrate : &c->recover;
        if (!parse_duration(w[1], d)) {
            *error = k + ": expected a duration such as 3s, 500ms or never";
            return false;
        }
        return true;
    }
    if (k == "fault") return apply_fault(c, w, error);
    // Runtime state written back by npusim.
    if (k == "present" || k == "migrated" || k == "recovery-done") {
        bool *b = k == "present" ? &c->present : k == "migrated" ? &c->migrated : &c->recovery_done;
        if (!args(1) || !yes_no(w[1], b)) {
            *error = k + ": expected yes or no";
            return false;
        }
        return true;
    }
    if (k == "job") {
        std::string r = rest_of(line);
        std::vector<std::string> jw = words_of(r);
        uint64_t start;
        if (jw.size() < 2 || !parse_u64(jw[1], &start)) {
            *error = "job: expected KIND START [VERSION]";
            return false;
        }
        c->job.kind = jw[0];
        c->job.start = start;
        c->job.version = rest_of(rest_of(r));
        return true;
    }
    if (k == "pending") {
        std::string r = rest_of(line);
        if (w.size() < 3 || (w[1] != "whole" && w[1] != "partial")) {
            *error = "pending: expected whole|partial VERSION";
            return false;
        }
        c->pending_kind = w[1];
        c->pending_version = rest_of(r);
        return true;
    }
    if (k == "trial-of" || k == "recovery") {
        (k == "trial-of" ? c->trial_of : c->recovery_version) = rest_of(line);
        return true;
    }
    *error = "unknown keyword '" + k + "'";
    return false;
}

static void fill_defaults(Card *c) {
    if (c->node.empty()) c->node = "npu" + std::to_string(c->devnum);
}

bool parse_host(const std::string &text, const std::string &base_dir, Host *host, std::string *error) {
    Host h;
    std::vector<bool> explicit_bridge;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string &msg) {
        *error = "line " + std::to_string(lineno) + ": " + msg;
        return false;
    };
    while (std::getline(in, line)) {
        lineno++;
        std::vector<std::string> w = words_of(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w[0] == "card") {
            uint64_t n;
            if (w.size() != 2 || !parse_u64(w[1], &n) || n > 9999) return fail("card: expected a device number");
            if (h.card(static_cast<int>(n))) return fail("card " + w[1] + " given twice");
            if (h.cards.size() == kMaxCards) return fail("more than 16 cards");
            Card c;
            c.devnum = static_cast<int>(n);
            h.cards.push_back(c);
            explicit_bridge.push_back(false);
            continue;
        }
        if (w[0] == "clock") {
            if (w.size() != 2 || !parse_u64(w[1], &h.clock_ns)) return fail("clock: expected nanoseconds");
            continue;
        }
        if (h.cards.empty()) return fail("'" + w[0] + "' before the first card line");
        std::string err;
        if (!apply_card_line(&h.cards.back(), line, base_dir, &err)) return fail(err);
        if (w[0] == "bridge") explicit_bridge.back() = true;
    }
    for (size_t i = 0; i < h.cards.size(); i++) {
        Card &c = h.cards[i];
        fill_defaults(&c);
        if (c.address.empty()) {
            char a[16];
            snprintf(a, sizeof a, "0000:%02x:00.0", (c.devnum + 1) & 0xff);
            c.address = a;
        }
        if (!explicit_bridge[i]) c.bridge = c.address.substr(0, 5) + "00:" + c.address.substr(5, 2) + ".0";
    }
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
            if (i < j && !a.bridge.empty() && a.bridge == b.bridge && a.bridge_control != b.bridge_control) {
                *error = "cards below bridge " + a.bridge + " give different bridge-control values";
                return false;
            }
        }
    *host = h;
    return true;
}

std::string dma_fault_area(const DmaFault &d) {
    if (d.any_area) return "";
    char buf[32];
    snprintf(buf, sizeof buf, " 0x%llx", static_cast<unsigned long long>(d.area));
    return buf;
}

std::string format_host(const Host &h) {
    std::ostringstream o;
    o << "# npusim host state\n";
    o << "clock " << h.clock_ns << "\n";
    auto dur = [](const Duration &d) { return d.never ? std::string("never") : format_duration(d.ns); };
    for (const Card &c : h.cards) {
        char bc[8];
        snprintf(bc, sizeof bc, "0x%04x", c.bridge_control);
        o << "\ncard " << c.devnum << "\n";
        o << "node " << c.node << "\n";
        o << "address " << c.address << "\n";
        o << "bridge " << (c.bridge.empty() ? "none" : c.bridge) << "\n";
        o << "bridge-control " << bc << "\n";
        o << "version " << c.version << "\n";
        if (!c.has_busname) o << "missing busname\n";
        if (!c.has_fw_version) o << "missing fw_version\n";
        for (const auto &n : c.missing_nodes) o << "missing " << n << "\n";
        o << "install-time " << dur(c.install) << "\n";
        o << "migrate-time " << dur(c.migrate) << "\n";
        o << "recovery-time " << dur(c.recover) << "\n";
        if (c.dma_to_fail) o << "fault dma-to-device" << dma_fault_area(c.dma_to_fail) << "\n";
        if (c.dma_from_fail) o << "fault dma-from-device" << dma_fault_area(c.dma_from_fail) << "\n";
        if (c.corrupt_readback) o << "fault corrupt-readback\n";
        if (c.no_rescan) o << "fault no-rescan\n";
        for (const auto &m : c.mgmt_faults) {
            if (m.fail) {
                o << "fault mgmt-fail " << m.opcode;
                if (m.after) o << " after " << m.after;
                o << "\n";
            } else {
                o << "fault mgmt-status " << m.opcode << " " << m.status << "\n";
            }
        }
        for (const auto &n : c.busy_nodes) o << "fault busy " << n << "\n";
        for (const auto &n : c.noaccess_nodes) o << "fault no-access " << n << "\n";
        o << "present " << (c.present ? "yes" : "no") << "\n";
        if (!c.job.kind.empty()) o << "job " << c.job.kind << " " << c.job.start << " " << c.job.version << "\n";
        if (!c.pending_kind.empty()) o << "pending " << c.pending_kind << " " << c.pending_version << "\n";
        if (!c.trial_of.empty()) o << "trial-of " << c.trial_of << "\n";
        if (c.migrated) o << "migrated yes\n";
        if (!c.recovery_version.empty()) o << "recovery " << c.recovery_version << "\n";
        if (c.recovery_done) o << "recovery-done yes\n";
    }
    return o.str();
}

Host default_host() {
    Host h;
    std::string err;
    parse_host("card 0\ncard 1\n", "", &h, &err);
    return h;
}

}  // namespace npusim
