// SPDX-License-Identifier: GPL-2.0-or-later
#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "firmware.h"

namespace npusim {

std::string default_state_dir() {
    const char *e = getenv("NPUSIM_STATE");
    return e && *e ? e : "/var/lib/npusim";
}

// Within a directory (dir not AT_FDCWD) a link under the name is refused.
static int nofollow_in(int dir) { return dir == AT_FDCWD ? 0 : O_NOFOLLOW; }

bool read_file(const std::string &path, std::string *out, size_t max, int dir) {
    int fd = openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | nofollow_in(dir));
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (static_cast<size_t>(n) > max - out->size()) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    int e = errno;
    close(fd);
    errno = e;
    return n == 0;
}

// The temporary file is made anew, so that nothing left under its name is
// written through.
bool write_file(const std::string &path, const std::string &data, int dir) {
    std::string tmp = path + ".tmp";
    unlinkat(dir, tmp.c_str(), 0);
    int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | nofollow_in(dir), 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = close(fd) == 0 && ok;
    if (ok && renameat(dir, tmp.c_str(), dir, path.c_str()) == 0) return true;
    int e = errno;
    unlinkat(dir, tmp.c_str(), 0);
    errno = e;
    return false;
}

bool read_host_file(const std::string &file, Host *h, std::string *error) {
    if (file.empty()) {
        *h = default_host();
        return true;
    }
    std::string text;
    if (!read_file(file, &text)) {
        *error = "cannot read " + file + ": " + strerror(errno);
        return false;
    }
    std::string base = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
    if (parse_host(text, base, h, error)) return true;
    *error = file + ": " + *error;
    return false;
}

// The parents as any directory; the last one the caller's alone.
static bool mkdirs(const std::string &dir) {
    for (size_t p = 1; p <= dir.size(); p++)
        if (p == dir.size() || dir[p] == '/')
            if (mkdir(dir.substr(0, p).c_str(), p == dir.size() ? 0700 : 0755) < 0 && errno != EEXIST) return false;
    return true;
}

static std::string mem_name(int devnum) { return "card" + std::to_string(devnum) + ".mem"; }

static std::string system_error(const std::string &what) { return what + ": " + strerror(errno); }

State::~State() {
    for (const auto &m : maps_) munmap(m.second, kCardMemorySize);
    if (events_fd_ >= 0) close(events_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

bool State::refuse(const std::string &why, std::string *error) {
    unusable_ = true;
    *error = "unsafe state directory: " + why;
    return false;
}

// Whose a file is and who may write it, as seen without following a link.
// Below the directory, run/ and lib/ are directories (the host's /run and
// /var/lib/velmora-fw, whose contents are the host's business) and
// everything else a regular file.
bool State::check(const std::string &p, const struct stat &st, bool dir, std::string *error) {
    if (S_ISLNK(st.st_mode)) return refuse(p + " is a symbolic link", error);
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return refuse(p + (dir ? " is not a directory" : " is not a regular file"), error);
    if (st.st_uid != geteuid())
        return refuse(p + " belongs to uid " + std::to_string(st.st_uid) + ", not to the caller (uid " +
                          std::to_string(geteuid()) + ")",
                      error);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(p + " is writable by group or others (mode " + mode + ")", error);
    }
    return true;
}

bool State::open(bool create, std::string *error) {
    if (dir_fd_ >= 0) return true;
    // A trailing slash would make the kernel follow a link the checks refuse.
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    if (create && !mkdirs(dir_)) {
        *error = system_error("cannot create " + dir_);
        return false;
    }
    struct stat st;
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT && !create) *error = "no simulated host in " + dir_ + " (npusim init makes one)";
        else if ((e == ELOOP || e == ENOTDIR) && lstat(dir_.c_str(), &st) == 0) check(dir_, st, true, error);
        else *error = system_error("cannot open " + dir_);
        return false;
    }
    // The checks look at what was opened, so nothing swapped in can pass them.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) *error = system_error("cannot look at " + dir_);
    ok = ok && check(dir_, st, true, error);
    DIR *d = ok ? fdopendir(dup(fd)) : nullptr;
    if (ok && !d) {
        *error = system_error("cannot read " + dir_);
        ok = false;
    }
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;  // gone meanwhile
        if (!(ok = check(path(name), st, name == "run" || name == "lib", error))) break;
    }
    if (d) closedir(d);
    if (!ok) {
        close(fd);
        return false;
    }
    dir_fd_ = fd;
    return true;
}

bool State::lock(bool create, std::string *error) {
    if (!open(create, error)) return false;
    lock_fd_ = openat(dir_fd_, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    int rc;
    while (lock_fd_ >= 0 && (rc = flock(lock_fd_, LOCK_EX)) < 0 && errno == EINTR) {
    }
    if (lock_fd_ < 0 || rc < 0) {
        *error = system_error("cannot lock the state directory " + dir_);
        return false;
    }
    return true;
}

bool State::exists() const {
    struct stat st;
    return dir_fd_ >= 0 && fstatat(dir_fd_, "host", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool State::read_at(const std::string &name, std::string *out) const { return read_file(name, out, SIZE_MAX, dir_fd_); }

bool State::write_at(const std::string &name, const std::string &data) const { return write_file(name, data, dir_fd_); }

// Maps a card-memory file; `create` makes a fresh one, whose areas read as
// unwritten (erased flash reads as ones; the rest of card memory as zeros).
// An existing file must already be card memory: one of another size or
// type was not made here, and growing it or reading it as zeros would hide
// that.
uint8_t *State::map_memory(const std::string &name, bool create, std::string *error) {
    if (create) unlinkat(dir_fd_, name.c_str(), 0);
    int fd = openat(dir_fd_, name.c_str(),
                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
    if (fd < 0) {
        int e = errno;
        *error = system_error("cannot open " + path(name));
        if (e == ELOOP) refuse(path(name) + " is a symbolic link", error);
        errno = e;
        return nullptr;
    }
    struct stat st;
    void *p = MAP_FAILED;
    if (fstat(fd, &st) < 0) {
        *error = system_error("cannot look at " + path(name));
    } else if (!S_ISREG(st.st_mode)) {
        refuse(path(name) + " is not a regular file", error);
    } else if (!create && static_cast<uint64_t>(st.st_size) != kCardMemorySize) {
        unusable_ = true;
        *error = path(name) + " is " + std::to_string(st.st_size) + " bytes, not the " +
                 std::to_string(kCardMemorySize) + " of card memory";
    } else if (create && ftruncate(fd, kCardMemorySize) < 0) {
        *error = system_error("cannot size " + path(name));
    } else {
        p = mmap(nullptr, kCardMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) *error = system_error("cannot map " + path(name));
    }
    close(fd);
    if (p == MAP_FAILED) {
        errno = EINVAL;
        return nullptr;
    }
    uint8_t *mem = static_cast<uint8_t *>(p);
    if (create)
        for (const Area &a : kAreas) memset(mem + a.addr, a.fill, a.size);
    return mem;
}

uint8_t *State::memory(int devnum, bool make, std::string *error) {
    auto it = maps_.find(devnum);
    if (it != maps_.end()) return it->second;
    std::string ignored, name = mem_name(devnum);
    if (!error) error = &ignored;
    uint8_t *mem = map_memory(name, false, error);
    if (!mem && errno == ENOENT && make) {
        // A card whose memory was never made: made whole before it is used,
        // so that a kill cannot leave memory half made.
        std::string tmp = name + ".new";
        mem = map_memory(tmp, true, error);
        if (mem && renameat(dir_fd_, tmp.c_str(), dir_fd_, name.c_str()) < 0) {
            *error = system_error("cannot rename " + path(tmp));
            munmap(mem, kCardMemorySize);
            mem = nullptr;
        }
    }
    if (mem) maps_[devnum] = mem;
    return mem;
}

bool State::map_cards(std::string *error) {
    for (const Card &c : host.cards)
        if (!memory(c.devnum, true, error)) return false;
    return true;
}

bool State::read_events(std::string *out) const { return read_at("events", out); }

// Makes directory `name` in `at` (if missing) with exactly `mode`: mkdir's
// mode passes through the umask, so it is set whole after. The directory's
// descriptor, or -1.
static int make_dir_at(int at, const char *name, mode_t mode) {
    if (at < 0) return -1;
    mkdirat(at, name, mode);
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, mode) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool State::make_run(std::string *error) {
    mkdirat(dir_fd_, "run", 0755);
    int run_fd = openat(dir_fd_, "run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Sticky and world-writable, as a host's /run/lock.
    int lock_dir_fd = make_dir_at(run_fd, "lock", 01777);
    bool ok = lock_dir_fd >= 0;
    if (!ok) *error = system_error("cannot make " + run_dir() + "/lock");
    if (lock_dir_fd >= 0) close(lock_dir_fd);
    if (run_fd >= 0) close(run_fd);
    return ok;
}

bool State::make_lib(std::string *error) {
    int fd = make_dir_at(dir_fd_, "lib", 0755);
    if (fd < 0) *error = system_error("cannot make " + lib_dir());
    else close(fd);
    return fd >= 0;
}

void State::event(const std::string &line) {
    if (events_fd_ < 0)
        events_fd_ = openat(dir_fd_, "events", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::string l = line + "\n";
    if (events_fd_ >= 0 && write(events_fd_, l.data(), l.size()) < 0) {
        // The log is best effort: a full disk must not stop the program under test.
    }
}

bool State::clear_events() {
    if (events_fd_ >= 0) close(events_fd_);
    events_fd_ = -1;
    return write_at("events", "");
}

// Reads the card's fixtures, each no larger than the area it goes to (or
// than what is left of card memory at its address).
static bool read_fixtures(const Card &card, std::vector<std::string> *data, std::string *error) {
    for (const Fixture &fx : card.fixtures) {
        const Area *area = area_at(fx.addr);
        uint64_t room = area ? area->size : kCardMemorySize - fx.addr;
        data->emplace_back();
        if (read_file(fx.file, &data->back(), room)) continue;
        if (errno != EFBIG) {
            *error = system_error("cannot read " + fx.file);
        } else {
            char where[64];
            if (area) snprintf(where, sizeof where, "the %s area", area->name);
            else snprintf(where, sizeof where, "card memory from 0x%llx", static_cast<unsigned long long>(fx.addr));
            *error = fx.file + " is larger than " + where + " (" + std::to_string(room) + " bytes)";
        }
        return false;
    }
    return true;
}

static void put_fixtures(uint8_t *mem, const Card &card, const std::vector<std::string> &data) {
    for (size_t i = 0; i < card.fixtures.size(); i++) {
        const Fixture &fx = card.fixtures[i];
        // A fixture for a whole area replaces it: the tail reads as unwritten.
        if (const Area *a = area_at(fx.addr)) memset(mem + a->addr, a->fill, a->size);
        // Card memory, not a string.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        memcpy(mem + fx.addr, data[i].data(), data[i].size());
    }
}

bool State::load_fixtures(Card *card, std::string *error) {
    std::vector<std::string> data;
    if (!read_fixtures(*card, &data, error)) return false;
    uint8_t *mem = memory(card->devnum, true, error);
    if (!mem) return false;
    put_fixtures(mem, *card, data);
    card->fixtures.clear();
    return true;
}

void State::clear_run() {
    std::error_code ec;
    std::filesystem::remove_all(run_dir(), ec);
}

bool State::init(const Host &h, std::string *error) {
    // Everything that can fail for a reason in the description is checked
    // before anything of the old host is touched.
    std::vector<std::vector<std::string>> data(h.cards.size());
    for (size_t i = 0; i < h.cards.size(); i++)
        if (!read_fixtures(h.cards[i], &data[i], error)) return false;

    // The new host's memory and events are made beside the old ones, then
    // renamed over them; the host file goes last.
    Host fresh = h;
    std::vector<std::string> events;
    std::map<int, uint8_t *> maps;
    auto undo = [&](const std::string &what) {
        if (!what.empty()) *error = system_error(what);
        for (const auto &m : maps) {
            munmap(m.second, kCardMemorySize);
            unlinkat(dir_fd_, (mem_name(m.first) + ".new").c_str(), 0);
        }
        return false;
    };
    for (size_t i = 0; i < fresh.cards.size(); i++) {
        Card &c = fresh.cards[i];
        uint8_t *mem = map_memory(mem_name(c.devnum) + ".new", true, error);
        if (!mem) return undo("");
        maps[c.devnum] = mem;
        put_fixtures(mem, c, data[i]);
        EventSink sink = [&events](const std::string &l) { events.push_back(l); };
        Firmware{c, mem, sink}.boot(fresh.clock_ns, c.fixtures.empty());
        c.fixtures.clear();
    }
    std::string log;
    for (const auto &l : events) log += l + "\n";
    if (!write_at("events.new", log)) return undo("cannot write " + events_path());

    for (const auto &m : maps_) munmap(m.second, kCardMemorySize);
    maps_.clear();
    bool renamed = true;
    for (const auto &m : maps) {
        std::string name = mem_name(m.first);
        renamed &= renameat(dir_fd_, (name + ".new").c_str(), dir_fd_, name.c_str()) == 0;
        maps_[m.first] = m.second;
    }
    // Memory of cards the new host does not have (cardN.mem, cardN.mem.new).
    if (DIR *d = fdopendir(dup(dir_fd_))) {
        while (dirent *e = readdir(d)) {
            const char *name = e->d_name;
            if (strncmp(name, "card", 4) != 0 || !isdigit(static_cast<unsigned char>(name[4]))) continue;
            char *end;
            long devnum = strtol(name + 4, &end, 10);
            if (strncmp(end, ".mem", 4) == 0 && !maps.count(static_cast<int>(devnum))) unlinkat(dir_fd_, name, 0);
        }
        closedir(d);
    }
    if (events_fd_ >= 0) close(events_fd_);
    events_fd_ = -1;
    renamed &= renameat(dir_fd_, "events.new", dir_fd_, "events") == 0;
    if (!renamed) {
        *error = system_error("cannot replace the files of " + dir_);
        return false;
    }
    // A new host starts as after a boot: nothing left in its /run, and
    // as a new machine: no history of its cards.
    clear_run();
    std::error_code ec;
    std::filesystem::remove_all(lib_dir(), ec);
    host = fresh;
    saved_.clear();
    return save(error);
}

bool State::load(std::string *error) {
    std::string text;
    if (!open(false, error)) return false;
    if (!read_at("host", &text)) {
        *error = system_error("cannot read " + host_path());
        return false;
    }
    if (!parse_host(text, dir_, &host, error)) {
        *error = host_path() + ": " + *error;
        return false;
    }
    saved_ = format_host(host);
    return true;
}

bool State::changed() const { return format_host(host) != saved_; }

bool State::save(std::string *error) {
    std::string text = format_host(host);
    if (text == saved_) return true;
    if (!write_at("host", text)) {
        *error = system_error("cannot write " + host_path());
        return false;
    }
    saved_ = text;
    return true;
}

void State::tick(uint64_t now) {
    EventSink sink = [this](const std::string &l) { event(l); };
    for (Card &c : host.cards) Firmware{c, memory(c.devnum), sink}.tick(now);
}

bool State::reboot(std::string *error) {
    clear_run();
    event("host reboot");
    EventSink sink = [this](const std::string &l) { event(l); };
    for (Card &c : host.cards) {
        c.bridge_control_now = c.bridge_control;
        c.present = true;
        uint8_t *mem = memory(c.devnum, true, error);
        if (!mem) return false;
        Firmware fw{c, mem, sink};
        fw.tick(host.clock_ns);
        fw.reset(host.clock_ns);
    }
    return save(error);
}

}  // namespace npusim
