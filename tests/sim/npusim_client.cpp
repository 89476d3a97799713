// SPDX-License-Identifier: GPL-2.0-or-later
// Issues single raw driver requests, so tests can see the simulated
// driver's answers without the programs' own handling in between.
//   npusim_client dma-to NODE DMA_ADDR LEN [IN_FILE]     (host buffer: IN_FILE or zeros)
//   npusim_client dma-from NODE DMA_ADDR LEN [OUT_FILE]
//   npusim_client admin NODE WORD0 [WORD1 ... WORD10]   prints "ok S R0 R1" (answer words 7-9)
//   npusim_client open-excl PATH
// Options before the command: --bad-buffer (host buffer not mapped),
// --bad-record (request record not mapped), --openat2 (open-excl through
// openat2 instead of open), --fd=N (the request goes through descriptor N,
// inherited already open, instead of a new open of NODE). Prints "ok ..." or the errno
// name, and exits 0 or 1.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "uapi/npu_ioctl.h"

namespace {

void *unmapped() {
    void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p;
}

int report(int rc) {
    if (rc < 0) {
        printf("%s\n", strerrorname_np(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool bad_buffer = false, bad_record = false, use_openat2 = false;
    int inherited_fd = -1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "--bad-buffer")) bad_buffer = true;
        else if (!strcmp(argv[i], "--bad-record")) bad_record = true;
        else if (!strcmp(argv[i], "--openat2")) use_openat2 = true;
        else if (!strncmp(argv[i], "--fd=", 5)) inherited_fd = atoi(argv[i] + 5);
    }
    if (argc - i < 2) {
        fprintf(stderr, "usage: see the head of npusim_client.cpp\n");
        return 2;
    }
    std::string cmd = argv[i], path = argv[i + 1];
    if (cmd == "open-excl") {
        open_how how{};
        how.flags = O_RDONLY | O_EXCL;
        int fd = use_openat2 ? static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how))
                             : open(path.c_str(), O_RDONLY | O_EXCL);
        if (report(fd)) return 1;
        close(fd);
        printf("ok\n");
        return 0;
    }
    int fd = inherited_fd >= 0 ? inherited_fd : open(path.c_str(), O_RDWR);
    if (fd < 0) return report(fd);

    if (cmd == "dma-to" || cmd == "dma-from") {
        if (argc - i < 4) return 2;
        uint64_t addr = strtoull(argv[i + 2], nullptr, 0);
        uint32_t len = static_cast<uint32_t>(strtoul(argv[i + 3], nullptr, 0));
        const char *file = argc - i > 4 ? argv[i + 4] : nullptr;
        std::vector<uint8_t> buf(len);
        if (cmd == "dma-to" && file) {
            FILE *f = fopen(file, "rb");
            if (!f || fread(buf.data(), 1, len, f) != len) return 2;
            fclose(f);
        }
        uint64_t host = bad_buffer ? reinterpret_cast<uint64_t>(unmapped()) : reinterpret_cast<uint64_t>(buf.data());
        pdma_xfer x{};
        x.src = cmd == "dma-to" ? host : addr;
        x.dst = cmd == "dma-to" ? addr : host;
        x.len = len;
        void *rec = bad_record ? unmapped() : &x;
        if (report(ioctl(fd, cmd == "dma-to" ? PDMA_TO_DEVICE : PDMA_FROM_DEVICE, rec))) return 1;
        if (cmd == "dma-from" && file) {
            FILE *f = fopen(file, "wb");
            if (!f || fwrite(buf.data(), 1, len, f) != len) return 2;
            fclose(f);
        }
        printf("ok\n");
        return 0;
    }
    if (cmd == "admin") {
        npu_admin_cmd c{};
        uint32_t *w = reinterpret_cast<uint32_t *>(&c);
        for (int k = 0; k < 11 && i + 2 + k < argc; k++)
            w[k] = static_cast<uint32_t>(strtoul(argv[i + 2 + k], nullptr, 0));
        void *rec = bad_record ? unmapped() : &c;
        if (report(ioctl(fd, NPU_ADMIN_CMD, rec))) return 1;
        printf("ok %u %u %u\n", c.status, c.result[0], c.result[1]);
        return 0;
    }
    return 2;
}
