// SPDX-License-Identifier: GPL-2.0-or-later
#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "firmware.h"
#include "simhost.h"
#include "state.h"
#include "uapi/npu_ioctl.h"

namespace npusim {

namespace {

constexpr int kSetupFailed = 125;

void say(const char *fmt, const std::string &arg) {
    fprintf(stderr, "npusim: ");
    fprintf(stderr, fmt, arg.c_str());
    fprintf(stderr, "\n");
}

int install_filter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return -ENOMEM;
    std::unique_ptr<void, void (*)(void *)> guard(ctx, seccomp_release);
    // No no_new_privs: sudo must keep working below the filter, and as root
    // with CAP_SYS_ADMIN the kernel accepts the filter without it.
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
    if (!rc) rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    for (uint32_t req : {static_cast<uint32_t>(PDMA_TO_DEVICE), static_cast<uint32_t>(PDMA_FROM_DEVICE),
                         static_cast<uint32_t>(NPU_ADMIN_CMD)})
        if (!rc)
            rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffULL, req));
    if (!rc)
        rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(open), 1,
                              SCMP_A1(SCMP_CMP_MASKED_EQ, O_EXCL | O_CREAT, O_EXCL));
    if (!rc)
        rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, O_EXCL | O_CREAT, O_EXCL));
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(openat2), 0);
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(nanosleep), 0);
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(clock_nanosleep), 0);
    if (!rc) rc = seccomp_load(ctx);
    if (rc) return rc;
    return seccomp_notify_fd(ctx);
}

// One byte that carries one descriptor (SCM_RIGHTS). Not copied: the
// message points into itself.
struct fd_message {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    fd_message() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
    }
    fd_message(const fd_message &) = delete;
    fd_message &operator=(const fd_message &) = delete;
};

bool send_fd(int sock, int fd) {
    fd_message m;
    msghdr &msg = m.msg;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

int recv_fd(int sock) {
    fd_message m;
    msghdr &msg = m.msg;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// Root keeps its file permissions only while it may override them; a host
// with unreadable nodes takes that power away (from the bounding set, which
// is what root's capabilities are rebuilt from at exec) so the nodes refuse
// it too.
void drop_permission_override() {
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

[[noreturn]] void exec_command(const std::vector<std::string> &argv, int sock, bool noaccess) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    int listener = install_filter();
    if (listener < 0) {
        say("cannot install the system call filter: %s (the simulated host needs seccomp user notification, "
            "Linux 5.9 or later)",
            strerror(-listener));
        _exit(kSetupFailed);
    }
    if (!send_fd(sock, listener)) {
        say("cannot hand over the system call listener: %s", strerror(errno));
        _exit(kSetupFailed);
    }
    close(listener);
    close(sock);
    if (noaccess) drop_permission_override();
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    int e = errno;
    fprintf(stderr, "npusim: %s: %s\n", args[0], strerror(e));
    _exit(e == ENOENT ? 127 : 126);
}

pid_t g_command = -1;
void forward(int sig) {
    if (g_command > 0) kill(g_command, sig);
}

// First process of the host's PID namespace: when it ends, the kernel ends
// every process left in the namespace, so a run leaves nothing behind.
// Closes every descriptor from 3 up except those in `keep` (sorted): what
// npusim holds (the state's lock, /sys's server end) must not live on in
// the host's processes.
void close_except(std::initializer_list<int> keep) {
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

[[noreturn]] void namespace_init(const std::vector<std::string> &argv, int sock, int alive,
                                 const std::vector<std::string> &busy, bool noaccess) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close_except({std::min(sock, alive), std::max(sock, alive)});
    pollfd p{alive, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(kSetupFailed);  // the supervisor is already gone
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        say("cannot mount /proc: %s", strerror(errno));
        _exit(kSetupFailed);
    }
    for (const auto &path : busy) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0) _exit(kSetupFailed);
        pid_t h = fork();
        if (h == 0) {
            close(sock);
            prctl(PR_SET_NAME, "npusim-holder");
            int fd = open(path.c_str(), O_RDONLY);
            if (write(ready[1], fd >= 0 ? "1" : "0", 1) < 0) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) _exit(kSetupFailed);
        close(ready[0]);
    }
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGINT, SIG_IGN);  // the terminal signals the command itself
    signal(SIGQUIT, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    g_command = fork();
    if (g_command == 0) exec_command(argv, sock, noaccess);
    close(sock);
    if (g_command < 0) _exit(kSetupFailed);
    for (;;) {
        int status;
        pid_t w = waitpid(-1, &status, 0);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) _exit(kSetupFailed);
        if (w != g_command) continue;
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

// Leaves the root for one of its directories and climbs "..": from outside
// the root, ".." goes on up to the top of the mount namespace. That is how
// the mount that holds a root which is not itself a mount point (a chroot)
// can be named.
bool at_namespace_top(int *depth) {
    DIR *d = opendir("/");
    std::string sub;
    while (dirent *e = d ? readdir(d) : nullptr) {
        struct stat st;
        std::string n = e->d_name;
        if (n != "." && n != ".." && lstat(("/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            sub = "/" + n;
            break;
        }
    }
    if (d) closedir(d);
    if (sub.empty() || chdir("/") < 0 || chroot(sub.c_str()) < 0) return false;
    for (*depth = 0; *depth < 4096; ++*depth) {
        struct stat here, up;
        if (stat(".", &here) < 0 || stat("..", &up) < 0) return false;
        if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) return true;
        if (chdir("..") < 0) return false;
    }
    return false;
}

// A mount namespace of our own whose mounts are all private, so that
// nothing mounted in it shows anywhere else.
bool private_mounts(std::string *error) {
    if (unshare(CLONE_NEWNS) < 0) {
        *error = std::string("cannot make a private mount namespace: ") + strerror(errno) +
                 (errno == EPERM ? " (it needs CAP_SYS_ADMIN: in a container, run the container privileged)" : "");
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    if (errno != EINVAL) {
        *error = std::string("cannot make the mounts private: ") + strerror(errno);
        return false;
    }
    // "/" is not a mount point (a chroot): make the namespace's top mount,
    // and everything below it, private instead, then come back.
    int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    bool ok = root >= 0 && cwd >= 0 && at_namespace_top(&depth) &&
              mount(nullptr, ".", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    int e = errno;
    bool back = root >= 0 && fchdir(root) == 0 && chroot(".") == 0 && (cwd < 0 || fchdir(cwd) == 0);
    if (root >= 0) close(root);
    if (cwd >= 0) close(cwd);
    if (ok && back) return true;
    errno = e;
    *error = std::string("cannot make the mounts private: '/' is not a mount point here (a chroot?) and its mount "
                         "cannot be reached: ") +
             strerror(errno) + "; bind the root onto itself before entering it (mount --bind DIR DIR)";
    return false;
}

// The supervisor reads the processes of the host through a /proc of its own
// PID namespace; a root without one (a bare chroot) gets one, in the
// private namespace only.
int open_proc(std::string *error) {
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs fs;
    if (fd >= 0 && fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return fd;
    if (fd >= 0) close(fd);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        *error = std::string("cannot mount /proc: ") + strerror(errno);
        return -1;
    }
    return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::string root_needed(const std::string &command) {
    return "npusim: " + command +
           " needs root (it makes a mount namespace and plays the driver through a seccomp listener): run it "
           "as root, e.g. sudo npusim " +
           command + " ... or su -c 'npusim " + command + " ...'";
}

int run_on_host(const std::string &dir, const std::string &host_file, ClockMode mode,
                const std::vector<std::string> &argv) {
    // The state is locked before it is read, so that a run that waited for
    // another one works on what that one left.
    State state(dir);
    std::string err;
    Host fresh;
    if (!state.lock(true, &err) ||
        !(state.exists() ? state.load(&err) : read_host_file(host_file, &fresh, &err) && state.init(fresh, &err)) ||
        !state.map_cards(&err)) {
        say("%s", err);
        return kSetupFailed;
    }
    int proc_fd = -1;
    if (!private_mounts(&err) || (proc_fd = open_proc(&err)) < 0) {
        say("%s", err);
        return kSetupFailed;
    }
    HostClock clock(state.host, mode);
    Supervisor *sup_ptr = nullptr;
    SimHost host(
        state, [&clock] { return clock.now(); }, [&sup_ptr] { sup_ptr->persist(); });
    Supervisor sup(state, host, clock, proc_fd);
    sup_ptr = &sup;
    if (!host.build(&err)) {
        say("%s", err);
        return kSetupFailed;
    }

    int sv[2], alive[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0 || pipe2(alive, O_CLOEXEC) < 0) {
        say("%s", strerror(errno));
        return kSetupFailed;
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int own_pidns = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own_pidns < 0 || unshare(CLONE_NEWPID) < 0) {
        say("cannot make a PID namespace: %s", strerror(errno));
        return kSetupFailed;
    }
    std::vector<std::string> busy = host.busy_paths();
    bool noaccess = host.any_noaccess();
    fflush(nullptr);
    pid_t init = fork();
    if (init < 0) {
        say("fork: %s", strerror(errno));
        return kSetupFailed;
    }
    if (init == 0) namespace_init(argv, sv[1], alive[0], busy, noaccess);
    // Later children of npusim (such as the sanitizers' helpers) belong in
    // its own namespace, not in the host's, which ends with the command.
    setns(own_pidns, CLONE_NEWPID);
    close(own_pidns);
    close(sv[1]);
    close(alive[0]);
    sup.set_namespace_init(init);
    host.start();

    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int listener = recv_fd(sv[0]);
    close(sv[0]);

    seccomp_notif *req = nullptr;
    seccomp_notif_resp *resp = nullptr;
    if (listener >= 0 && seccomp_notify_alloc(&req, &resp) < 0) listener = -1;
    bool done = false;
    int status = 0;
    while (!done) {
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, listener >= 0 ? 2 : 1, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            memset(req, 0, sizeof *req);
            if (seccomp_notify_receive(listener, req) == 0 && seccomp_notify_id_valid(listener, req->id) == 0) {
                memset(resp, 0, sizeof *resp);
                sup.handle(*req, resp);
                seccomp_notify_respond(listener, resp);  // fails harmlessly if the caller died meanwhile
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            close(listener);  // every filtered process has exited
            listener = -1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sigfd, &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGHUP) kill(init, static_cast<int>(si.ssi_signo));
                if (si.ssi_signo != SIGCHLD) continue;
                if (waitpid(init, &status, WNOHANG) == init) done = true;
            }
        }
    }
    if (listener >= 0) close(listener);
    seccomp_notify_free(req, resp);
    host.stop();
    // The host's /proc shows none of npusim's own processes; what runs in
    // npusim after this (sanitizer reports among it) needs npusim's own back.
    umount2("/proc", MNT_DETACH);
    {
        auto lock = host.lock();
        clock.settle();
        state.tick(state.host.clock_ns);
        if (!state.save(&err)) say("%s", err);
    }
    close(alive[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace npusim
