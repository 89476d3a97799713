// SPDX-License-Identifier: GPL-2.0-or-later
// Replays the device requests of a simulator event log (standard input) in
// one process, as a program would issue them: the exclusive opens of the
// busy test, the DMA transfers, the management commands and the sleeps;
// and lines "file SIZE" added to the log: a file of SIZE bytes written as
// the log collector writes its files (a temporary name, synced, closed,
// renamed into place). The figures in bench/README.md set a program's wall
// time beside the cost of these and of its shell commands run alone.
//   io_replay [IMAGE] < EVENTS
// IMAGE, when given, is what the host-to-device transfers send.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libfw.h"

namespace {

std::map<std::string, int> nodes;

int node_fd(const std::string &node)
{
    auto it = nodes.find(node);
    if (it != nodes.end())
        return it->second;
    int fd = open(("/dev/" + node).c_str(), O_RDWR | O_CLOEXEC);
    nodes[node] = fd;
    return fd;
}

// The value of "key=0x..." in a line, 0 when absent.
uint64_t field(const std::string &line, const char *key)
{
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : strtoull(line.c_str() + at + strlen(key), nullptr, 0);
}

void sleep_for(const std::string &d)
{
    double value = strtod(d.c_str(), nullptr);
    double ns = d.find("ms") != std::string::npos   ? value * 1e6
                : d.find("us") != std::string::npos ? value * 1e3
                : d.find("ns") != std::string::npos ? value
                                                    : value * 1e9;
    timespec ts = {static_cast<time_t>(ns / 1e9),
                   static_cast<long>(static_cast<uint64_t>(ns) % 1000000000)};
    nanosleep(&ts, nullptr);
}

void write_file(size_t size)
{
    static int n = 0;
    std::vector<uint8_t> data(size, 'x');
    char tmp[] = ".io_replay.XXXXXX";
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return;
    bool ok = write(fd, data.data(), size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
    ok &= close(fd) == 0;
    std::string name = "io_replay_" + std::to_string(n++);
    if (!ok || rename(tmp, name.c_str()) < 0)
        unlink(tmp);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<uint8_t> image;
    if (argc > 1) {
        FILE *f = fopen(argv[1], "rb");
        if (f == nullptr)
            return 2;
        image.resize(FW_IMAGE_SIZE);
        image.resize(fread(image.data(), 1, image.size(), f));
        fclose(f);
    }
    std::string line;
    int failed = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string kind, node, request;
        words >> kind >> node >> request;
        if (kind == "file") {
            write_file(strtoul(node.c_str(), nullptr, 10));
        } else if (kind == "sleep") {
            sleep_for(node);
        } else if (kind == "open-excl") {
            int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        } else if (kind == "ioctl" && request == "NPU_ADMIN_CMD") {
            npu_admin_cmd cmd{};
            auto *w = reinterpret_cast<uint32_t *>(&cmd);
            std::string list = line.substr(line.find("words=") + 6);
            const char *p = list.c_str();
            for (int k = 0; k < 11 && *p != '\0' && *p != ' '; k++) {
                char *end = nullptr;
                w[k] = static_cast<uint32_t>(strtoul(p, &end, 0));
                p = *end == ',' ? end + 1 : end;
            }
            failed |= ioctl(node_fd(node), NPU_ADMIN_CMD, &cmd) < 0;
        } else if (kind == "ioctl") {
            const bool to_device = request == "PDMA_TO_DEVICE";
            pdma_xfer x{};
            x.len = static_cast<uint32_t>(field(line, "len="));
            std::vector<uint8_t> buf(x.len);
            if (to_device)
                memcpy(buf.data(), image.data(), std::min(image.size(), buf.size()));
            const auto host = reinterpret_cast<uintptr_t>(buf.data());
            x.src = to_device ? host : field(line, "src=");
            x.dst = to_device ? field(line, "dst=") : host;
            failed |= ioctl(node_fd(node), to_device ? PDMA_TO_DEVICE : PDMA_FROM_DEVICE, &x) < 0;
        }
    }
    for (const auto &n : nodes)
        if (n.second >= 0)
            close(n.second);
    return failed;
}
