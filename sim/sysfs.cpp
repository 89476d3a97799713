// SPDX-License-Identifier: GPL-2.0-or-later
#define FUSE_USE_VERSION 35
#include "sysfs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace npusim {

namespace {

// Splits on '/' and drops empty pieces, so leading, trailing and doubled slashes do not matter:
// "/bus//pci/" gives {"bus", "pci"}, and "" gives nothing, which find and add take as the root.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < path.size()) {
        size_t e = path.find('/', p);
        if (e == std::string::npos) e = path.size();
        if (e > p) v.push_back(path.substr(p, e - p));
        p = e + 1;
    }
    return v;
}

// clock_gettime cannot throw.
// NOLINTNEXTLINE(cert-err58-cpp)
const timespec kMountTime = [] {
    // Taken once, at static initialization; every node reports it as its access, change and modify
    // time, so the times never move.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}();

}  // namespace

// The serving thread is stopped before the session it reads from is destroyed; stop returns at
// once if the thread never started.
SysFs::~SysFs() {
    stop();
    if (session_) fuse_session_destroy(session_);
    if (stop_fd_ >= 0) close(stop_fd_);
}

// Finds detached nodes too, since remove keeps them in nodes_; null only for an inode never handed
// out.
SysFs::Node *SysFs::node(Ino ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Walks only the children maps from the root, so a detached node is never found. 0 means absent:
// no node gets 0, as next_ starts above kRoot. An empty path answers kRoot.
SysFs::Ino SysFs::find(const std::string &path) const {
    Ino ino = kRoot;
    for (const auto &name : components(path)) {
        const auto &children = nodes_.at(ino).children;
        auto it = children.find(name);
        if (it == children.end()) return 0;
        ino = it->second;
    }
    return ino;
}

bool SysFs::exists(const std::string &path) const { return find(path) != 0; }

// Each missing directory on the way is made 040755, and only the last name gets `mode`. An
// existing last name is answered as it is, mode unchanged. Example: "a/b/c" on an empty tree makes
// a and b as directories and c with `mode`, three new inodes from next_.
SysFs::Ino SysFs::add(const std::string &path, mode_t mode) {
    std::vector<std::string> names = components(path);
    Ino parent = kRoot;
    for (size_t i = 0; i < names.size(); i++) {
        const auto &children = nodes_.at(parent).children;
        auto it = children.find(names[i]);
        if (it != children.end() && i + 1 < names.size()) {
            parent = it->second;
            continue;
        }
        if (it != children.end()) return it->second;
        Ino ino = next_++;
        nodes_[ino] = Node{parent, i + 1 < names.size() ? mode_t(040755) : mode, {}, {}, {}};
        nodes_.at(parent).children[names[i]] = ino;
        parent = ino;
    }
    return parent;
}

SysFs::Ino SysFs::dir(const std::string &path) { return add(path, 040755); }

// On a path that already exists, the old node keeps its mode but its attribute is replaced.
SysFs::Ino SysFs::file(const std::string &path, mode_t mode, Attribute attribute) {
    Ino ino = add(path, S_IFREG | mode);
    nodes_.at(ino).attribute = std::move(attribute);
    return ino;
}

SysFs::Ino SysFs::link(const std::string &path, const std::string &target) {
    Ino ino = add(path, S_IFLNK | 0777);
    nodes_.at(ino).target = target;
    return ino;
}

// A missing path and the root are left alone.
void SysFs::remove(const std::string &path) {
    Ino ino = find(path);
    if (ino == 0 || ino == kRoot) return;
    // The nodes stay, detached, so that what is still open of them answers.
    std::vector<Ino> todo{ino};
    // The name goes out of the parent first; then every node below loses its parent and children,
    // so a detached directory lists only "." and "..", and with_node answers ENODEV where an
    // attached node is asked for.
    nodes_.at(nodes_.at(ino).parent).children.erase(components(path).back());
    while (!todo.empty()) {
        Node &n = nodes_.at(todo.back());
        todo.pop_back();
        n.parent = 0;
        for (auto &c : n.children) todo.push_back(c.second);
        n.children.clear();
    }
}

// Directories have two links; a link's size is its target's length; a file's size is the
// attribute's declared size (4096 by default), not the length its read would give.
void SysFs::stat_of(Ino ino, const Node &n, struct stat *st) const {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = n.mode;
    st->st_nlink = S_ISDIR(n.mode) ? 2 : 1;
    st->st_size = S_ISLNK(n.mode)   ? static_cast<off_t>(n.target.size())
                  : S_ISREG(n.mode) ? static_cast<off_t>(n.attribute.size)
                                    : 0;
    st->st_blksize = 4096;
    st->st_atim = st->st_mtim = st->st_ctim = kMountTime;
}

// The FUSE requests. Nothing is cached by the kernel (timeouts of zero), so
// every lookup sees the tree as it is now.
struct SysFs::Ops {
    // The userdata is the SysFs that mount passed to fuse_session_new.
    static SysFs &fs(fuse_req_t req) { return *static_cast<SysFs *>(fuse_req_userdata(req)); }

    // A detached parent has no children left, so lookups under it answer ENOENT. The zeroed entry
    // gives zero entry and attribute timeouts.
    static void lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
        SysFs &f = fs(req);
        std::lock_guard<std::mutex> lock(f.model_);
        Node *p = f.node(parent);
        auto it = p ? p->children.find(name) : std::map<std::string, Ino>::iterator();
        if (!p || it == p->children.end()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param e{};
        e.ino = it->second;
        f.stat_of(e.ino, f.nodes_.at(e.ino), &e.attr);
        fuse_reply_entry(req, &e);
    }

    // Nothing to release: nodes are kept whatever the kernel forgets, so an inode number stays
    // valid.
    static void forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
    static void forget_multi(fuse_req_t req, size_t, fuse_forget_data *) { fuse_reply_none(req); }

    // Runs `fn` on the node under the lock. A node taken out of the tree
    // answers ENODEV where `attached` asks for one still in it.
    template <class F>
    static void with_node(fuse_req_t req, fuse_ino_t ino, bool attached, F fn) {
        // getattr, readlink, opendir and readdir pass attached as false, so a removed node can
        // still be stat'ed and listed.
        SysFs &f = fs(req);
        std::lock_guard<std::mutex> lock(f.model_);
        Node *n = f.node(ino);
        if (!n) fuse_reply_err(req, ENOENT);
        else if (attached && !n->parent) fuse_reply_err(req, ENODEV);
        else fn(f, *n);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
        with_node(req, ino, false, [&](const SysFs &f, const Node &n) {
            struct stat st;
            f.stat_of(ino, n, &st);
            fuse_reply_attr(req, &st, 0);
        });
    }

    // Truncation (`echo 1 > file` opens with O_TRUNC) changes nothing in sysfs.
    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) {
        // Whatever change is asked for, the node's current attributes are answered unchanged.
        getattr(req, ino, fi);
    }

    static void readlink(fuse_req_t req, fuse_ino_t ino) {
        with_node(req, ino, false, [&](SysFs &, Node &n) {
            if (!S_ISLNK(n.mode)) fuse_reply_err(req, EINVAL);
            else fuse_reply_readlink(req, n.target.c_str());
        });
    }

    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
        with_node(req, ino, true, [&](SysFs &, const Node &n) {
            // O_RDWR needs both handlers; an empty std::function counts as not there.
            const int acc = fi->flags & O_ACCMODE;
            if (S_ISDIR(n.mode)) {
                fuse_reply_err(req, EISDIR);
            } else if ((acc != O_WRONLY && !n.attribute.read) || (acc != O_RDONLY && !n.attribute.write)) {
                fuse_reply_err(req, EACCES);  // even for root, as sysfs answers
            } else {
                fi->direct_io = 1;  // every read asks for the contents of the moment
                fi->fh = ino;
                fuse_reply_open(req, fi);
            }
        });
    }

    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
        with_node(req, ino, true, [&](SysFs &, Node &n) {
            // The handler runs on every read and gives the whole contents, which are then cut at
            // the offset. With "1\n": offset 0 answers 2 bytes, offset 2 answers 0, the end of
            // file. An offset past the end answers nothing as well.
            std::string data = n.attribute.read();
            size_t from = std::min(static_cast<size_t>(off), data.size());
            fuse_reply_buf(req, data.data() + from, std::min(size, data.size() - from));
        });
    }

    static void write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, fuse_file_info *) {
        with_node(req, ino, true, [&](SysFs &, Node &n) {
            // Copied: the handler may take this very file out of the tree.
            auto handler = n.attribute.write;
            // A negative answer is passed on as that errno; otherwise it is the count of bytes
            // taken.
            ssize_t r = handler(static_cast<uint64_t>(off), std::string_view(buf, size));
            if (r < 0) fuse_reply_err(req, static_cast<int>(-r));
            else fuse_reply_write(req, static_cast<size_t>(r));
        });
    }

    // Serves flush, release and releasedir, none of which has state to drop.
    static void ok(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }
    static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) { fuse_reply_err(req, 0); }

    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
        with_node(req, ino, false, [&](SysFs &, const Node &n) {
            if (!S_ISDIR(n.mode)) fuse_reply_err(req, ENOTDIR);
            else fuse_reply_open(req, fi);
        });
    }

    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
        with_node(req, ino, false, [&](SysFs &f, Node &n) {
            // The root's ".." is itself through its own parent field; a detached node's ".." is
            // itself.
            std::vector<std::pair<std::string, Ino>> entries{{".", ino}, {"..", n.parent ? n.parent : ino}};
            for (const auto &c : n.children) entries.push_back(c);
            std::string buf(size, '\0');
            size_t used = 0;
            for (size_t i = static_cast<size_t>(off); i < entries.size(); i++) {
                struct stat st {};
                st.st_ino = entries[i].second;
                st.st_mode = f.nodes_.at(entries[i].second).mode;
                // Each entry's offset is its index plus one, so the next call, given the offset of
                // the last entry sent, goes on at the entry after it.
                size_t need = fuse_add_direntry(req, &buf[used], size - used, entries[i].first.c_str(), &st,
                                                static_cast<off_t>(i + 1));
                // fuse_add_direntry answers the size an entry needs even when it did not fit; the
                // reply stops before it and the kernel asks again from there.
                if (need > size - used) break;
                used += need;
            }
            fuse_reply_buf(req, buf.data(), used);
        });
    }

    // Making files answers EACCES; making directories, links, renames and removals answer EPERM.
    static void refuse_create(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) { fuse_reply_err(req, EACCES); }
    static void refuse_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { fuse_reply_err(req, EPERM); }
    static void refuse_name(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
    static void refuse_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
    static void refuse_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned) {
        fuse_reply_err(req, EPERM);
    }
    static void refuse_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }
    static void refuse_file(fuse_req_t req, fuse_ino_t, const char *, mode_t, fuse_file_info *) {
        fuse_reply_err(req, EACCES);
    }

    static fuse_lowlevel_ops table() {
        fuse_lowlevel_ops o{};
        o.lookup = lookup;
        o.forget = forget;
        o.forget_multi = forget_multi;
        o.getattr = getattr;
        o.setattr = setattr;
        o.readlink = readlink;
        o.open = open;
        o.read = read;
        o.write = write;
        o.flush = ok;
        o.release = ok;
        o.fsync = fsync;
        o.opendir = opendir;
        o.readdir = readdir;
        o.releasedir = ok;
        o.mknod = refuse_create;
        o.create = refuse_file;
        o.mkdir = refuse_mkdir;
        o.unlink = refuse_name;
        o.rmdir = refuse_name;
        o.symlink = refuse_symlink;
        o.rename = refuse_rename;
        o.link = refuse_link;
        return o;
    }
};

// The kernel mount is made first with the given /dev/fuse descriptor; the session then takes that
// descriptor through the "/dev/fd/N" mount point rather than mounting again. default_permissions
// has the kernel check the mode bits, and allow_other lets every user in.
bool SysFs::mount(const std::string &where, int fuse_fd, std::string *error) {
    char opts[128];
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40755,user_id=0,group_id=0,allow_other,default_permissions", fuse_fd);
    if (::mount("npusim", where.c_str(), "fuse", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts) < 0) {
        *error = "cannot mount the simulated /sys on " + where + ": " + strerror(errno);
        return false;
    }
    // Static, so the table outlives every session that points at it.
    static const fuse_lowlevel_ops ops = Ops::table();
    char arg0[] = "npusim";
    char *argv[] = {arg0, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    std::string fd_path = "/dev/fd/" + std::to_string(fuse_fd);
    // stop writes to this eventfd to wake serve out of its poll.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // Any of the three failing answers false after the kernel mount was made.
    if (!session_ || fuse_session_mount(session_, fd_path.c_str()) != 0 || stop_fd_ < 0) {
        *error = "cannot serve the simulated /sys";
        return false;
    }
    return true;
}

// Does nothing without a session or with a thread already running.
void SysFs::start() {
    if (session_ && !thread_.joinable()) thread_ = std::thread(&SysFs::serve, this);
}

// An eventfd write of 1 makes it readable, which serve's poll sees; the join then waits for the
// loop to leave.
void SysFs::stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
        // Cannot happen for an eventfd below its limit; the join would then wait for the unmount.
    }
    thread_.join();
}

// Checks the stop descriptor before the request, so a stop wins over requests still queued.
void SysFs::serve() {
    fuse_buf buf{};
    const int fd = fuse_session_fd(session_);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // A failed poll, as on EINTR, is simply tried again.
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) {
            // A hangup or error on the FUSE descriptor, as after an unmount, ends serving.
            if (p[0].revents & (POLLERR | POLLHUP)) break;
            continue;
        }
        int r = fuse_session_receive_buf(session_, &buf);
        // fuse_session_receive_buf answers a negative errno or the bytes read; zero means the
        // session ended.
        if (r == -EINTR || r == -EAGAIN || r == -ENOENT) continue;  // ENOENT: a request interrupted meanwhile
        if (r <= 0) break;
        fuse_session_process_buf(session_, &buf);
    }
    // libfuse allocates buf.mem on the first receive and reuses it, so it is freed once here.
    free(buf.mem);
}

}  // namespace npusim
