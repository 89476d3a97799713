// SPDX-License-Identifier: GPL-2.0-or-later
// The state directory: the host file (description plus runtime state), one
// card-memory file per card, the event log, the host's /run, and a lock
// file. It persists across runs so that an update followed by a log
// collection sees one card.
//
// It belongs to whoever uses it alone: root's runs map its files, write
// them and bind its run/ as a host's /run, so a directory or file that
// someone else could have planted or could swap (a symlink, another
// owner's file, a group- or world-writable one) is refused before anything
// in it is read, and every file is opened relative to the directory
// without following links.
//
// Whatever changes it does so under the lock, taken before anything is read,
// so that two npusim commands on one state never work from a stale copy. The
// host file and the event log are replaced or appended whole, and card
// memory is a shared mapping of its file, so that a kill at any moment
// leaves files that agree with each other.
#ifndef NPUSIM_STATE_H
#define NPUSIM_STATE_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "host.h"

namespace npusim {

// $NPUSIM_STATE, else a directory only root can write to.
std::string default_state_dir();

class State {
   public:
    explicit State(std::string dir) : dir_(std::move(dir)) {}
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State();

    // Opens the directory after checking it and everything in it;
    // `create` makes it first (mode 0700) if need be.
    bool open(bool create, std::string *error);
    // The last error was about the directory itself (unsafe, or a card
    // memory file that is not one): a set-up error rather than a failed
    // command.
    bool unusable() const { return unusable_; }

    // Takes the directory's lock, waiting while another npusim holds it;
    // opens the directory first.
    bool lock(bool create, std::string *error);

    bool exists() const;            // the directory holds a host
    bool load(std::string *error);  // opens the directory if need be
    // Replaces the host with a new one booted from `h`; on any failure
    // (a fixture that cannot be read or does not fit) nothing is changed.
    bool init(const Host &h, std::string *error);
    // Writes the host file if it differs from what was last read or written.
    bool save(std::string *error);
    bool changed() const;

    // Loads the card's fixtures into its memory and forgets them.
    bool load_fixtures(Card *card, std::string *error);
    // A reboot of the host: /run emptied, every bridge back to its
    // power-on Bridge Control, every card present and reset.
    bool reboot(std::string *error);

    // The card's 32 MiB, shared with its file; made first unless `make` is
    // false. Null on failure, with why in `error`.
    uint8_t *memory(int devnum, bool make = true, std::string *error = nullptr);
    // Maps the memory of every card, so that a file that cannot serve as
    // card memory stops a command before it starts.
    bool map_cards(std::string *error);
    void event(const std::string &line);
    // Every card's firmware brought up to `now`: the jobs whose time is up
    // done, with their events.
    void tick(uint64_t now);
    bool clear_events();
    bool read_events(std::string *out) const;
    // Makes run/ with its lock/ (mode 1777, as a host's /run/lock).
    bool make_run(std::string *error);
    // Makes lib/, the host's /var/lib/velmora-fw (mode 0755).
    bool make_lib(std::string *error);

    std::string events_path() const { return dir_ + "/events"; }
    std::string host_path() const { return dir_ + "/host"; }
    std::string run_dir() const { return dir_ + "/run"; }
    std::string lib_dir() const { return dir_ + "/lib"; }
    const std::string &dir() const { return dir_; }

    Host host;

   private:
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    bool refuse(const std::string &why, std::string *error);
    bool check(const std::string &path, const struct stat &st, bool dir, std::string *error);
    uint8_t *map_memory(const std::string &name, bool create, std::string *error);
    bool read_at(const std::string &name, std::string *out) const;
    bool write_at(const std::string &name, const std::string &data) const;
    void clear_run();

    std::string dir_;
    int dir_fd_ = -1;
    bool unusable_ = false;
    std::map<int, uint8_t *> maps_;
    int events_fd_ = -1;
    int lock_fd_ = -1;
    std::string saved_;  // the host file as last read or written
};

// Reads a host description file; no file: the default host of two cards.
bool read_host_file(const std::string &file, Host *h, std::string *error);

// Reads a whole file; with `max`, refuses (EFBIG) one longer than that.
// With `dir`, `path` is taken in that directory and a link is refused.
bool read_file(const std::string &path, std::string *out, size_t max = SIZE_MAX, int dir = AT_FDCWD);
// Replaces a file atomically: a temporary file renamed over it. With `dir`,
// as read_file.
bool write_file(const std::string &path, const std::string &data, int dir = AT_FDCWD);

}  // namespace npusim

#endif
