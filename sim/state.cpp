#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "firmware.h"
#include "libfw.h"

namespace npusim {

std::string default_state_dir() {
    const char *e = getenv("NPUSIM_STATE");
    return e && *e ? e : "/var/tmp/npusim";
}

bool read_file(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool write_file(const std::string &path, const std::string &data) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

static bool mkdirs(const std::string &dir) {
    for (size_t p = 1; p <= dir.size(); p++)
        if (p == dir.size() || dir[p] == '/')
            if (mkdir(dir.substr(0, p).c_str(), 0755) < 0 && errno != EEXIST) return false;
    return true;
}

State::~State() {
    for (const auto &m : maps_) munmap(m.second, kCardMemorySize);
    if (events_fd_ >= 0) close(events_fd_);
}

std::string State::mem_path(int devnum) const { return dir_ + "/card" + std::to_string(devnum) + ".mem"; }

uint8_t *State::memory(int devnum) {
    auto it = maps_.find(devnum);
    if (it != maps_.end()) return it->second;
    int fd = open(mem_path(devnum).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
    if (ftruncate(fd, kCardMemorySize) < 0) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, kCardMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    uint8_t *mem = static_cast<uint8_t *>(p);
    if (fresh) {
        // Erased flash reads as ones; the rest of card memory starts zeroed.
        memset(mem + FLASH_LOG_ADDR, 0xff, FLASH_LOG_SIZE);
        memset(mem + FLASH_PTR_ADDR, 0xff, FLASH_PTR_SIZE);
    }
    maps_[devnum] = mem;
    return mem;
}

void State::event(const std::string &line) {
    if (events_fd_ < 0) events_fd_ = open(events_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::string l = line + "\n";
    if (events_fd_ >= 0 && write(events_fd_, l.data(), l.size()) < 0) {
        // The log is best effort: a full disk must not stop the program under test.
    }
}

bool State::load_fixtures(Card *card, std::string *error) {
    uint8_t *mem = memory(card->devnum);
    if (!mem) {
        *error = "cannot map card memory of card " + std::to_string(card->devnum) + ": " + strerror(errno);
        return false;
    }
    for (const Fixture &fx : card->fixtures) {
        std::string data;
        if (!read_file(fx.file, &data)) {
            *error = "cannot read " + fx.file + ": " + strerror(errno);
            return false;
        }
        uint64_t limit = kCardMemorySize;
        const struct {
            uint64_t addr, size;
            uint8_t fill;
        } areas[] = {{DEBUG_LOG_ADDR, DEBUG_LOG_SIZE, 0},
                     {FLASH_LOG_ADDR, FLASH_LOG_SIZE, 0xff},
                     {FLASH_PTR_ADDR, FLASH_PTR_SIZE, 0xff},
                     {FW_IMAGE_ADDR, FW_IMAGE_SIZE, 0}};
        for (const auto &a : areas)
            if (a.addr == fx.addr) {
                // A fixture for a whole area replaces it: the tail reads as unwritten.
                memset(mem + a.addr, a.fill, a.size);
                limit = a.addr + a.size;
            }
        if (data.size() > limit - fx.addr) {
            *error = fx.file + " does not fit at device address " + std::to_string(fx.addr);
            return false;
        }
        // Card memory, not a string.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        memcpy(mem + fx.addr, data.data(), data.size());
    }
    card->fixtures.clear();
    return true;
}

bool State::init(const std::string &dir, const Host &h, std::string *error) {
    dir_ = dir;
    if (!mkdirs(dir)) {
        *error = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mem") == 0) unlink((dir + "/" + n).c_str());
        }
        closedir(d);
    }
    // A new host starts as after a boot: nothing left in its /run.
    std::error_code ec;
    std::filesystem::remove_all(dir + "/run", ec);
    write_file(events_path(), "");
    host = h;
    for (Card &c : host.cards) {
        bool fixtures = !c.fixtures.empty();
        if (!load_fixtures(&c, error)) return false;
        EventSink sink = [this](const std::string &l) { event(l); };
        Firmware fw{c, memory(c.devnum), sink};
        fw.boot(host.clock_ns, !fixtures);
    }
    return save(error);
}

bool State::load(const std::string &dir, std::string *error) {
    dir_ = dir;
    std::string text;
    if (!read_file(host_path(), &text)) {
        *error = "cannot read " + host_path() + ": " + strerror(errno);
        return false;
    }
    if (!parse_host(text, dir, &host, error)) {
        *error = host_path() + ": " + *error;
        return false;
    }
    return true;
}

bool State::save(std::string *error) const {
    if (write_file(host_path(), format_host(host))) return true;
    *error = "cannot write " + host_path() + ": " + strerror(errno);
    return false;
}

}  // namespace npusim
