// The state directory: the host file (description plus runtime state), one
// card-memory file per card, and the event log. It persists across runs so
// that an update followed by a log collection sees one card.
#ifndef NPUSIM_STATE_H
#define NPUSIM_STATE_H

#include <cstdint>
#include <map>
#include <string>

#include "host.h"

namespace npusim {

std::string default_state_dir();

class State {
   public:
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State();

    // Creates or overwrites the directory from a host description.
    bool init(const std::string &dir, const Host &host, std::string *error);
    bool load(const std::string &dir, std::string *error);
    bool save(std::string *error) const;

    // Loads the card's fixtures into its memory and forgets them.
    bool load_fixtures(Card *card, std::string *error);

    uint8_t *memory(int devnum);  // 32 MiB, shared with the card's file
    void event(const std::string &line);

    std::string events_path() const { return dir_ + "/events"; }
    std::string host_path() const { return dir_ + "/host"; }
    const std::string &dir() const { return dir_; }

    Host host;

   private:
    std::string mem_path(int devnum) const;
    std::string dir_;
    std::map<int, uint8_t *> maps_;
    int events_fd_ = -1;
};

bool read_file(const std::string &path, std::string *out);
bool write_file(const std::string &path, const std::string &data);

}  // namespace npusim

#endif
