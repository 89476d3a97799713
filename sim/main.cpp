// SPDX-License-Identifier: GPL-2.0-or-later
// npusim: runs unmodified programs on a simulated host with NPU cards.
#include <getopt.h>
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

// command_usage scans this text line by line. Each line's "npusim CMD" starts after a 7-character
// margin ("usage: " or seven spaces).
const char kUsage[] = "usage: npusim init [--host FILE] [--state DIR]\n"
                      "       npusim run [--host FILE] [--state DIR] [--clock virtual|real] -- CMD [ARGS...]\n"
                      "       npusim shell [--host FILE] [--state DIR] [--clock virtual|real]\n"
                      "       npusim image [--invalid] --version TEXT OUT\n"
                      "       npusim show [--state DIR]\n"
                      "       npusim events [--state DIR] [--clear]\n"
                      "       npusim set [--state DIR] DEVNUM LINE...\n"
                      "       npusim reboot [--state DIR]\n"
                      "       npusim serve [--state DIR] LINK\n";

// Status 2 is for a bad command line outside run and shell.
int usage() {
    fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string &msg, int status = 1) {
    fprintf(stderr, "npusim: %s\n", msg.c_str());
    return status;
}

// A failure of the state directory itself is a set-up error.
int fail(const State &st, const std::string &msg) { return fail(msg, st.unusable() ? 125 : 1); }

// The state directory defaults to default_state_dir(). rest collects the operands left after the
// options.
struct Options {
    std::string host, state = default_state_dir(), clock, version;
    bool clear = false, invalid = false;
    std::vector<std::string> rest;
};

// Every option of every command; a command names those it takes. The
// values lie above any character, so that getopt's answers for them never
// meet a short option's.
enum { kHost = 256, kState, kClock, kVersion, kInvalid, kClear };
const option kOptions[] = {
    {"host", required_argument, nullptr, kHost},   {"state", required_argument, nullptr, kState},
    {"clock", required_argument, nullptr, kClock}, {"version", required_argument, nullptr, kVersion},
    {"invalid", no_argument, nullptr, kInvalid},   {"clear", no_argument, nullptr, kClear},
};

// usage_status is what parse returns for this command's usage errors: 125 for run and shell, 2 for
// the others.
struct Command {
    const char *name;
    int options[3];  // up to three of kOptions' values, 0 for none
    bool operands;
    int usage_status;  // run and shell keep 0-124 for the command they run
    int (*run)(const Options &);
};

// This returns "?" for a value that no entry of kOptions has.
const char *option_name(int val) {
    for (const option &o : kOptions)
        if (o.val == val) return o.name;
    return "?";
}

// The command's own line of the usage text (each line is "npusim CMD ..."
// after a 7-character margin).
void command_usage(const Command &c) {
    // The trailing space keeps one command name from matching a longer name that begins with it.
    // For example, "npusim show [--state DIR]" is found for show and printed after "usage: ".
    std::string mine = std::string("npusim ") + c.name + " ";
    for (const char *line = kUsage, *end; (end = strchr(line, '\n')); line = end + 1)
        if (std::string(line + 7, end).compare(0, mine.size(), mine) == 0)
            fprintf(stderr, "usage: %.*s\n", static_cast<int>(end - line - 7), line + 7);
}

int usage_error(const Command &c, const std::string &msg) {
    fprintf(stderr, "npusim: %s\n", msg.c_str());
    command_usage(c);
    return c.usage_status;
}

// Options come before the operands ("+": the first operand ends them, so
// that run's command keeps its own options); "--" also ends them.
int parse(const Command &c, int argc, char **argv, Options *o) {
    // Only this command's options are offered to getopt, closed by the all-zero entry getopt_long
    // requires. Any other option then comes back as unrecognised.
    std::vector<option> longopts;
    for (const option &opt : kOptions)
        for (int v : c.options)
            if (v && opt.val == v) longopts.push_back(opt);
    longopts.push_back({nullptr, 0, nullptr, 0});
    // opterr = 0 keeps getopt silent, so every message comes from usage_error. optind is reset to
    // 1 because argv[0] here is the command name.
    opterr = 0;
    optind = 1;
    int ch;
    // A leading ':' in the option string makes a missing value return ':' rather than '?', which
    // lets the two cases get different messages.
    while ((ch = getopt_long(argc, argv, "+:", longopts.data(), nullptr)) != -1) {
        switch (ch) {
        case kHost: o->host = optarg; break;
        case kState: o->state = optarg; break;
        case kClock: o->clock = optarg; break;
        case kVersion: o->version = optarg; break;
        case kInvalid: o->invalid = true; break;
        case kClear: o->clear = true; break;
        case ':': return usage_error(c, std::string("--") + option_name(optopt) + " needs a value");
        default:
            // optopt at 256 or above means a known long option was given "=value" although it
            // takes none. Otherwise optopt holds an unknown short option, or is 0 for an unknown
            // long word, taken from argv[optind - 1]. For example, "npusim show --clock=real" is
            // cut to "--clock" and reported as "show does not take --clock".
            if (optopt >= 256) return usage_error(c, std::string("--") + option_name(optopt) + " takes no value");
            std::string arg = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            if (size_t eq = arg.find('='); eq != std::string::npos) arg.resize(eq);
            for (const option &opt : kOptions)
                if (arg == std::string("--") + opt.name)
                    return usage_error(c, std::string(c.name) + " does not take " + arg);
            return usage_error(c, "unknown option " + arg);
        }
    }
    // Everything from the first operand, or from after "--", is kept as operands.
    for (int i = optind; i < argc; i++) o->rest.push_back(argv[i]);
    if (!c.operands && !o->rest.empty())
        return usage_error(c, std::string(c.name) + " takes no operand: " + o->rest[0]);
    // Zero means parsing succeeded. main uses any other value as the exit status.
    return 0;
}

// Takes the state's lock and loads it, for the commands that change it.
bool open_locked(State *st, std::string *err) {
    // The lock is taken before the state is checked and loaded, so the state cannot change between
    // the load and the command's save.
    if (!st->lock(false, err)) return false;
    if (st->exists()) return st->load(err);
    *err = "no simulated host in " + st->dir() + " (npusim init makes one)";
    return false;
}

int cmd_init(const Options &o) {
    Host h;
    std::string err;
    State st(o.state);
    // Any failure, whether reading the host file, locking or initialising, goes through fail(st,
    // err). That gives 125 when the state directory itself is unusable.
    if (!read_host_file(o.host, &h, &err) || !st.lock(true, &err) || !st.init(h, &err)) return fail(st, err);
    return 0;
}

int cmd_image(const Options &o) {
    // This needs exactly one operand (the output path) and a non-empty --version.
    if (o.rest.size() != 1 || o.version.empty()) return usage();
    // This check is needed because make_image would silently cut a longer text to 63 bytes.
    if (o.version.size() > kImageVersionMax) return fail("version text longer than 63 bytes");
    std::vector<uint8_t> img = make_image(o.version);
    // The last byte lies in the payload, so flipping it leaves magic, format and version intact
    // but makes read_image reject the image.
    if (o.invalid) img[kImageSize - 1] ^= 0xff;  // breaks the checksum only
    if (!write_file(o.rest[0], std::string(img.begin(), img.end()))) return fail("cannot write " + o.rest[0]);
    return 0;
}

// Reads the state without its lock: its files are only ever replaced
// whole, so a running host can be looked at.
int cmd_show(const Options &o) {
    State st(o.state);
    std::string err, events;
    if (!st.load(&err)) return fail(st, err);
    st.read_events(&events);
    size_t n = 0;
    // The event count is the number of lines in the log.
    for (char ch : events) n += ch == '\n';
    std::vector<std::string> staged(st.host.cards.size());
    for (size_t i = 0; i < staged.size(); i++) {
        uint8_t *mem = st.memory(st.host.cards[i].devnum, false, &err);
        // A card whose memory does not exist yet (ENOENT) is not an error. Like a card whose image
        // area holds no valid image, it shows staged=-.
        if (!mem && errno != ENOENT) return fail(st, err);
        if (!mem || !read_image(mem + FW_IMAGE_ADDR, FW_IMAGE_SIZE, &staged[i])) staged[i] = "-";
    }
    printf("state %s\nclock %s\nevents %zu\n", o.state.c_str(), format_duration(st.host.clock_ns).c_str(), n);
    for (size_t i = 0; i < staged.size(); i++) {
        const Card &c = st.host.cards[i];
        // The domain is the first four characters of the card's full PCI address.
        printf("card %d node=%s busname=%s bridge=%s domain=%s %s fw=%s staged=%s pending=%s job=%s "
               "trial-of=%s recovery=%s faults=%s\n",
               c.devnum, c.node.c_str(), c.address.c_str(), c.bridge.empty() ? "none" : c.bridge.c_str(),
               c.address.substr(0, 4).c_str(), c.present ? "present" : "removed", c.version.c_str(), staged[i].c_str(),
               c.pending_kind.empty() ? "-" : (c.pending_kind + ":" + c.pending_version).c_str(),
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
    // Clearing changes the state, so it needs the lock and an existing host. Plain reading loads
    // without locking, as show does.
    if (o.clear) {
        if (!open_locked(&st, &err)) return fail(st, err);
        return st.clear_events() ? 0 : fail("cannot clear " + st.events_path());
    }
    if (!st.load(&err)) return fail(st, err);
    st.read_events(&text);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int cmd_set(const Options &o) {
    if (o.rest.size() < 2) return usage();
    State st(o.state);
    std::string err, line;
    if (!open_locked(&st, &err)) return fail(st, err);
    char *end;
    // The device number must be the whole first operand in decimal. Any trailing character leaves
    // c null.
    long devnum = strtol(o.rest[0].c_str(), &end, 10);
    Card *c = *end ? nullptr : st.host.card(static_cast<int>(devnum));
    if (!c) return fail("no card " + o.rest[0]);
    // The remaining operands are joined with single spaces into one description line. For example,
    // "npusim set 0 fault none" applies "fault none" to card 0.
    for (size_t i = 1; i < o.rest.size(); i++) line += (i > 1 ? " " : "") + o.rest[i];
    // Relative fixture paths are resolved from the current directory. Fixtures are loaded into
    // card memory before the state is saved.
    if (!apply_card_line(c, line, ".", &err) || !st.load_fixtures(c, &err) || !st.save(&err)) return fail(st, err);
    return 0;
}

int cmd_reboot(const Options &o) {
    State st(o.state);
    std::string err;
    if (!open_locked(&st, &err) || !st.reboot(&err)) return fail(st, err);
    return 0;
}

int cmd_run(const Options &o, bool shell) {
    // run defaults to the virtual clock and shell to the real one. --clock overrides either, and a
    // bad value is a setup error (125).
    ClockMode mode = shell ? ClockMode::real_clock : ClockMode::virtual_clock;
    if (o.clock == "virtual") mode = ClockMode::virtual_clock;
    else if (o.clock == "real") mode = ClockMode::real_clock;
    else if (!o.clock.empty()) return fail("--clock takes virtual or real", 125);
    std::vector<std::string> argv = o.rest;
    // shell replaces the operands with $SHELL, or /bin/bash when it is unset or empty.
    if (shell) {
        const char *sh = getenv("SHELL");
        argv = {sh && *sh ? sh : "/bin/bash"};
    }
    // Reached when run has no command after its options.
    if (argv.empty()) {
        fputs(kUsage, stderr);
        return 125;
    }
    // The check runs before run_on_host so that a non-root user gets a hint instead of a failed
    // mount or seccomp call.
    if (geteuid() != 0) {
        fprintf(stderr, "%s\n", root_needed(shell ? "shell" : "run").c_str());
        return 125;
    }
    return run_on_host(o.state, o.host, mode, argv);
}

int cmd_serve(const Options &o) {
    if (o.rest.size() != 1) return usage();
    State st(o.state);
    std::string err;
    if (!open_locked(&st, &err)) return fail(st, err);
    // serve gets the locked, loaded state and the LINK operand.
    return serve_kernel(st, o.rest[0]);
}

int cmd_run(const Options &o) { return cmd_run(o, false); }
int cmd_shell(const Options &o) { return cmd_run(o, true); }

// Each entry lists up to three options. Unused slots are zero, and parse skips them.
constexpr Command kCommands[] = {
    {"init", {kHost, kState}, false, 2, cmd_init},
    {"run", {kHost, kState, kClock}, true, 125, cmd_run},
    {"shell", {kHost, kState, kClock}, false, 125, cmd_shell},
    {"image", {kInvalid, kVersion}, true, 2, cmd_image},
    {"show", {kState}, false, 2, cmd_show},
    {"events", {kState, kClear}, false, 2, cmd_events},
    {"set", {kState}, true, 2, cmd_set},
    {"reboot", {kState}, false, 2, cmd_reboot},
    {"serve", {kState}, true, 2, cmd_serve},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    for (const Command &c : kCommands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        Options o;
        // parse gets argv shifted by one, so the command name sits where getopt expects the
        // program name.
        if (int status = parse(c, argc - 1, argv + 1, &o)) return status;
        return c.run(o);
    }
    // An unknown command name gets the full usage text and status 2.
    return usage();
}
