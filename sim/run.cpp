#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libfw.h"
#include "simhost.h"
#include "state.h"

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
        if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                                       SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffULL, req));
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(open), 1,
                                   SCMP_A1(SCMP_CMP_MASKED_EQ, O_EXCL | O_CREAT, O_EXCL));
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(openat), 1,
                                   SCMP_A2(SCMP_CMP_MASKED_EQ, O_EXCL | O_CREAT, O_EXCL));
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(openat2), 0);
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(nanosleep), 0);
    if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(clock_nanosleep), 0);
    if (!rc) rc = seccomp_load(ctx);
    if (rc) return rc;
    return seccomp_notify_fd(ctx);
}

bool send_fd(int sock, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

int recv_fd(int sock) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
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
        say("cannot install the system call filter: %s", strerror(-listener));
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
[[noreturn]] void namespace_init(const std::vector<std::string> &argv, int sock, int alive,
                                 const std::vector<std::string> &busy, bool noaccess) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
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
    struct sigaction sa{};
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

int open_state(State *st, const std::string &dir, const std::string &host_file, std::string *err) {
    if (access((dir + "/host").c_str(), F_OK) == 0) return st->load(dir, err) ? 0 : -1;
    Host h = default_host();
    if (!host_file.empty()) {
        std::string text;
        if (!read_file(host_file, &text)) {
            *err = "cannot read " + host_file + ": " + strerror(errno);
            return -1;
        }
        std::string base = host_file.find('/') == std::string::npos ? "." : host_file.substr(0, host_file.rfind('/'));
        if (!parse_host(text, base, &h, err)) {
            *err = host_file + ": " + *err;
            return -1;
        }
    }
    return st->init(dir, h, err) ? 0 : -1;
}

}  // namespace

int run_on_host(const std::string &dir, const std::string &host_file, ClockMode mode,
                const std::vector<std::string> &argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "npusim: the simulated host needs root (namespaces, seccomp listener)\n");
        return kSetupFailed;
    }
    State state;
    std::string err;
    if (open_state(&state, dir, host_file, &err) < 0) {
        say("%s", err);
        return kSetupFailed;
    }
    int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) < 0) {
        say("cannot lock the state directory %s", dir);
        return kSetupFailed;
    }
    // The supervisor keeps the real /proc: the host gets its own for its PID namespace.
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0 || unshare(CLONE_NEWNS) < 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        say("cannot make a private mount namespace: %s", strerror(errno));
        return kSetupFailed;
    }
    Supervisor *sup_ptr = nullptr;
    auto event = [&state](const std::string &l) { state.event(l); };
    SimHost host(state, event, [&sup_ptr] { return sup_ptr->now(); });
    Supervisor sup(state, host, mode, proc_fd);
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
    if (init == 0) {
        close(sv[0]);
        close(alive[1]);
        namespace_init(argv, sv[1], alive[0], busy, noaccess);
    }
    // Later children of npusim (such as the sanitizers' helpers) belong in
    // its own namespace, not in the host's, which ends with the command.
    setns(own_pidns, CLONE_NEWPID);
    close(own_pidns);
    close(sv[1]);
    close(alive[0]);
    sup.set_namespace_init(init);

    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int listener = recv_fd(sv[0]);
    close(sv[0]);

    seccomp_notif *req = nullptr;
    seccomp_notif_resp *resp = nullptr;
    if (listener >= 0 && seccomp_notify_alloc(&req, &resp) < 0) listener = -1;
    bool done = false;
    int status = 0;
    while (!done) {
        pollfd fds[3] = {{sigfd, POLLIN, 0}, {host.inotify_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, listener >= 0 ? 3 : 2, -1) < 0) continue;
        if (fds[2].revents & POLLIN) {
            memset(req, 0, sizeof *req);
            if (seccomp_notify_receive(listener, req) == 0 && seccomp_notify_id_valid(listener, req->id) == 0) {
                memset(resp, 0, sizeof *resp);
                sup.handle(*req, resp);
                seccomp_notify_respond(listener, resp);  // fails harmlessly if the caller died meanwhile
            }
        } else if (fds[2].revents & (POLLHUP | POLLERR)) {
            close(listener);  // every filtered process has exited
            listener = -1;
        }
        if (fds[1].revents & POLLIN) host.drain();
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
    // The host's /proc shows none of npusim's own processes; what runs in
    // npusim after this (sanitizer reports among it) needs the real one back.
    umount2("/proc", MNT_DETACH);
    host.drain();
    sup.settle();
    for (Card &c : state.host.cards) {
        Firmware fw{c, state.memory(c.devnum), event};
        fw.tick(state.host.clock_ns);
    }
    if (!state.save(&err)) say("%s", err);
    close(alive[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace npusim
