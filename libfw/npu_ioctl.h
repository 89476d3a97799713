// The NPU card's driver interface: the records its requests carry, the
// three request codes, the card-memory map as the firmware lays it out and
// the firmware's management command codes. Records and constants only, so
// that the tools, the card simulator and the tests share one definition.
#ifndef VELMORA_NPU_IOCTL_H
#define VELMORA_NPU_IOCTL_H

#include <assert.h>
#include <stdint.h>

#include <linux/ioctl.h>

#define NPU_IOC_MAGIC 'N'

// A DMA request: `len` bytes from `src` to `dst`. The card-side address
// carries DMA_ADDR_OFFSET; the host side is the caller's buffer.
struct pdma_xfer {
    uint64_t src;
    uint64_t dst;
    uint32_t len;
    uint8_t reserved[28];
};
static_assert(sizeof(struct pdma_xfer) == 48, "pdma_xfer is 48 bytes");

// A management command: the firmware answers in `status` and `result`.
struct npu_admin_cmd {
    uint32_t opcode;
    uint32_t size;
    uint32_t rsvd0[5];
    uint32_t status;
    uint32_t result[2];
    uint32_t rsvd1;
};
static_assert(sizeof(struct npu_admin_cmd) == 44, "npu_admin_cmd is 44 bytes");

#define PDMA_TO_DEVICE _IOWR(NPU_IOC_MAGIC, 2, struct pdma_xfer)    // on npuNch0
#define PDMA_FROM_DEVICE _IOWR(NPU_IOC_MAGIC, 3, struct pdma_xfer)  // on npuNch1
#define NPU_ADMIN_CMD _IOWR(NPU_IOC_MAGIC, 2, struct npu_admin_cmd)  // on npuN_mgmt

// ---- Card memory, by device address -----------------------------------------

// Added to a device address in a DMA request and in the flash log's cursors.
#define DMA_ADDR_OFFSET 0x800000000ULL

#define FW_IMAGE_ADDR 0x1f00000ULL  // staging area of an image to install
#define FW_IMAGE_SIZE 0x100000ULL
#define DEBUG_LOG_ADDR 0x1e00000ULL  // debug log ring
#define DEBUG_LOG_SIZE 0x100000ULL
#define FLASH_LOG_ADDR 0x1de0000ULL  // flash log, two halves
#define FLASH_LOG_SIZE 0x20000ULL
#define FLASH_PTR_ADDR 0x1dd0000ULL  // cursor table of the flash log
#define FLASH_PTR_SIZE 0x10000ULL

// ---- Management command codes -------------------------------------------------

#define FW_UPDATE_WHOLE 103
#define FW_VERSION 104
#define FW_UPDATE_PARTIAL 113
#define FW_UPDATE_SUCCESS_COPY 114
#define FW_UPDATE_STATUS 115
#define FW_RECOVERY_DOWNLOAD 119
#define FW_RECOVERY_STATUS 120

#endif
