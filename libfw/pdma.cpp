// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's three requests, each reaching the driver in one place:
// synchronous DMA between host memory and card memory (one request per
// block, carrying the address of the caller's buffer), and the firmware's
// management commands.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>

#include "libfw.h"

// The card reads and fills the caller's buffer from outside the process,
// unseen by a memory checker that watches the process: tell memcheck, when
// the program runs under it, what a transfer reads and writes. Outside
// memcheck the requests cost a few instructions; without the header (Debian
// package valgrind) they are left out.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_CHECK_MEM_IS_DEFINED(addr, len) ((void)(addr), (void)(len), 0)
#define VALGRIND_MAKE_MEM_DEFINED(addr, len) ((void)(addr), (void)(len), 0)
#endif

// The single place where a DMA request reaches the driver.
static int pdma_request(int fd, unsigned long request, const char *what, uint64_t src,
                        uint64_t dst, uint32_t len)
{
    pdma_xfer xfer;
    memset(&xfer, 0, sizeof(xfer));
    xfer.src = src;
    xfer.dst = dst;
    xfer.len = len;
    if (ioctl(fd, request, &xfer) < 0) {
        fflush(stdout);
        perror(what);
        return -EIO;
    }
    return 0;
}

int send_admin_cmd(int fd, npu_admin_cmd *cmd)
{
    if (ioctl(fd, NPU_ADMIN_CMD, cmd) < 0)
        return -errno;
    return 0;
}

static void *host_buffer(uint64_t addr)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}

int dma_to_device_sync(int fd, uint64_t dst, uint64_t src, uint32_t len)
{
    // The card reads every byte of the source.
    (void)VALGRIND_CHECK_MEM_IS_DEFINED(host_buffer(src), len);
    return pdma_request(fd, PDMA_TO_DEVICE, "ioctl(PDMA_TO_DEVICE) failed", src,
                        dst + DMA_ADDR_OFFSET, len);
}

int dma_from_device_sync(int fd, uint64_t dst, uint64_t src, uint32_t len)
{
    int rc = pdma_request(fd, PDMA_FROM_DEVICE, "ioctl(PDMA_FROM_DEVICE) failed",
                          src + DMA_ADDR_OFFSET, dst, len);
    // A completed transfer has written every byte of the destination.
    if (rc == 0)
        (void)VALGRIND_MAKE_MEM_DEFINED(host_buffer(dst), len);
    return rc;
}
