// Synchronous DMA between host memory and card memory: one driver request
// per block, carrying the address of the caller's buffer.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>

#include "libfw.h"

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

int dma_to_device_sync(int fd, uint64_t dst, uint64_t src, uint32_t len)
{
    return pdma_request(fd, PDMA_TO_DEVICE, "ioctl(PDMA_TO_DEVICE) failed", src,
                        dst + DMA_ADDR_OFFSET, len);
}

int dma_from_device_sync(int fd, uint64_t dst, uint64_t src, uint32_t len)
{
    return pdma_request(fd, PDMA_FROM_DEVICE, "ioctl(PDMA_FROM_DEVICE) failed",
                        src + DMA_ADDR_OFFSET, dst, len);
}
