// SPDX-License-Identifier: GPL-2.0-or-later
// npusim: runs unmodified programs on a simulated host with NPU cards.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware.h"
#include "image.h"
#include "npu_card.h"
#include "run.h"
#include "serve.h"
#include "state.h"

using namespace npusim;

namespace {

const char kUsage[] =
    "usage: npusim init [--host FILE] [--state DIR]\n"
    "       npusim run [--host FILE] [--state DIR] [--clock virtual|real] -- CMD [ARGS...]\n"
    "       npusim shell [--host FILE] [--state DIR] [--clock virtual|real]\n"
    "       npusim image [--invalid] --version TEXT OUT\n"
    "       npusim show [--state DIR]\n"
    "       npusim events [--state DIR] [--clear]\n"
    "       npusim set [--state DIR] DEVNUM LINE...\n"
    "       npusim reboot [--state DIR]\n"
    "       npusim serve [--state DIR] LINK\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string &msg, int status = 1) {
    fprintf(stderr, "npusim: %s\n", msg.c_str());
    return status;
}

struct Options {
    std::string host, state = default_state_dir(), clock, version;
    bool clear = false, invalid = false;
    std::vector<std::string> rest;
};

// Options come before the operands; "--" ends them.
bool parse(int argc, char **argv, Options *o) {
    int i = 2;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a.compare(0, 2, "--") != 0) break;
        std::string key = a, value;
        bool has_value = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            key = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        if (key == "--clear" || key == "--invalid") {
            (key == "--clear" ? o->clear : o->invalid) = true;
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
        }
        if (key == "--host") o->host = value;
        else if (key == "--state") o->state = value;
        else if (key == "--clock") o->clock = value;
        else if (key == "--version") o->version = value;
        else return false;
    }
    for (; i < argc; i++) o->rest.push_back(argv[i]);
    return true;
}

// Takes the state's lock and loads it, for the commands that change it.
bool open_locked(State *st, std::string *err) {
    if (!st->lock(false, err)) return false;
    if (st->exists()) return st->load(err);
    *err = "no simulated host in " + st->dir() + " (npusim init makes one)";
    return false;
}

int cmd_init(const Options &o) {
    Host h;
    std::string err;
    State st(o.state);
    if (!read_host_file(o.host, &h, &err) || !st.lock(true, &err) || !st.init(h, &err)) return fail(err);
    return 0;
}

int cmd_image(const Options &o) {
    if (o.rest.size() != 1 || o.version.empty()) return usage();
    if (o.version.size() > kImageVersionMax) return fail("version text longer than 63 bytes");
    std::vector<uint8_t> img = make_image(o.version);
    if (o.invalid) img[kImageSize - 1] ^= 0xff;  // breaks the checksum only
    if (!write_file(o.rest[0], std::string(img.begin(), img.end()))) return fail("cannot write " + o.rest[0]);
    return 0;
}

// Reads the state without its lock: its files are only ever replaced
// whole, so a running host can be looked at.
int cmd_show(const Options &o) {
    State st(o.state);
    std::string err, events;
    if (!st.load(&err)) return fail(err);
    read_file(st.events_path(), &events);
    size_t n = 0;
    for (char ch : events) n += ch == '\n';
    printf("state %s\nclock %s\nevents %zu\n", o.state.c_str(), format_duration(st.host.clock_ns).c_str(), n);
    for (Card &c : st.host.cards) {
        std::string staged;
        uint8_t *mem = st.memory(c.devnum, false);
        if (!mem || !read_image(mem + FW_IMAGE_ADDR, FW_IMAGE_SIZE, &staged)) staged = "-";
        printf("card %d node=%s busname=%s bridge=%s domain=%s %s fw=%s staged=%s pending=%s job=%s "
               "trial-of=%s recovery=%s faults=%s\n",
               c.devnum, c.node.c_str(), c.address.c_str(), c.bridge.empty() ? "none" : c.bridge.c_str(),
               c.address.substr(0, 4).c_str(), c.present ? "present" : "removed", c.version.c_str(),
               staged.c_str(), c.pending_kind.empty() ? "-" : (c.pending_kind + ":" + c.pending_version).c_str(),
               c.job.kind.empty() ? "-" : (c.job.kind + ":" + c.job.version).c_str(),
               c.trial_of.empty() ? "-" : c.trial_of.c_str(),
               c.recovery_version.empty() ? "-" : c.recovery_version.c_str(), card_faults(c).c_str());
    }
    for (const Bridge &b : st.host.bridges()) {
        std::string cards;
        for (const auto &node : b.nodes) cards += (cards.empty() ? "" : ",") + node;
        printf("bridge %s bridge-control=0x%04x bus=%s cards=%s\n", b.address.c_str(), b.control,
               b.in_reset() ? "in-reset" : "up", cards.c_str());
    }
    return 0;
}

int cmd_events(const Options &o) {
    State st(o.state);
    std::string err, text;
    if (o.clear) {
        if (!open_locked(&st, &err)) return fail(err);
        return st.clear_events() ? 0 : fail("cannot clear " + st.events_path());
    }
    if (!st.load(&err)) return fail(err);
    read_file(st.events_path(), &text);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int cmd_set(const Options &o) {
    if (o.rest.size() < 2) return usage();
    State st(o.state);
    std::string err, line;
    if (!open_locked(&st, &err)) return fail(err);
    char *end;
    long devnum = strtol(o.rest[0].c_str(), &end, 10);
    Card *c = *end ? nullptr : st.host.card(static_cast<int>(devnum));
    if (!c) return fail("no card " + o.rest[0]);
    for (size_t i = 1; i < o.rest.size(); i++) line += (i > 1 ? " " : "") + o.rest[i];
    if (!apply_card_line(c, line, ".", &err) || !st.load_fixtures(c, &err) || !st.save(&err)) return fail(err);
    return 0;
}

int cmd_reboot(const Options &o) {
    State st(o.state);
    std::string err;
    if (!open_locked(&st, &err) || !st.reboot(&err)) return fail(err);
    return 0;
}

int cmd_run(const Options &o, bool shell) {
    ClockMode mode = shell ? ClockMode::real_clock : ClockMode::virtual_clock;
    if (o.clock == "virtual") mode = ClockMode::virtual_clock;
    else if (o.clock == "real") mode = ClockMode::real_clock;
    else if (!o.clock.empty()) return fail("--clock takes virtual or real", 125);
    std::vector<std::string> argv = o.rest;
    if (shell) {
        const char *sh = getenv("SHELL");
        argv = {sh && *sh ? sh : "/bin/bash"};
    }
    if (argv.empty()) {
        fputs(kUsage, stderr);
        return 125;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "%s\n", root_needed(shell ? "shell" : "run").c_str());
        return 125;
    }
    return run_on_host(o.state, o.host, mode, argv);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    Options o;
    if (!parse(argc, argv, &o)) return cmd == "run" || cmd == "shell" ? (fputs(kUsage, stderr), 125) : usage();
    if (cmd == "run") return cmd_run(o, false);
    if (cmd == "shell") return cmd_run(o, true);
    if (cmd == "init") return cmd_init(o);
    if (cmd == "image") return cmd_image(o);
    if (cmd == "show") return cmd_show(o);
    if (cmd == "events") return cmd_events(o);
    if (cmd == "set") return cmd_set(o);
    if (cmd == "reboot") return cmd_reboot(o);
    if (cmd == "serve") return o.rest.size() == 1 ? serve_kernel(o.state, o.rest[0]) : usage();
    return usage();
}
