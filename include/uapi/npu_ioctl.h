/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The NPU card driver's interface: the records its requests carry and the
 * three request codes. Records and constants only, valid C and C++, so that
 * the tools, the card simulator, the tests and the kernel tier's test
 * driver share one definition. What the card does with a request (its
 * memory map, its firmware's command codes) is npu_card.h.
 */
#ifndef VELMORA_UAPI_NPU_IOCTL_H
#define VELMORA_UAPI_NPU_IOCTL_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define NPU_IOC_MAGIC 'N'

/*
 * A DMA request: `len` bytes from `src` to `dst`. The card-side address
 * carries DMA_ADDR_OFFSET (npu_card.h); the host side is the caller's buffer.
 */
struct pdma_xfer {
	__u64 src;
	__u64 dst;
	__u32 len;
	__u8 reserved[28];
};

/* A management command: the firmware answers in `status` and `result`. */
struct npu_admin_cmd {
	__u32 opcode;
	__u32 size;
	__u32 rsvd0[5];
	__u32 status;
	__u32 result[2];
	__u32 rsvd1;
};

/* The records' sizes are part of the request codes, so they must not drift. */
#ifdef __cplusplus
static_assert(sizeof(struct pdma_xfer) == 48, "pdma_xfer is 48 bytes");
static_assert(sizeof(struct npu_admin_cmd) == 44, "npu_admin_cmd is 44 bytes");
#else
_Static_assert(sizeof(struct pdma_xfer) == 48, "pdma_xfer is 48 bytes");
_Static_assert(sizeof(struct npu_admin_cmd) == 44, "npu_admin_cmd is 44 bytes");
#endif

#define PDMA_TO_DEVICE _IOWR(NPU_IOC_MAGIC, 2, struct pdma_xfer)    /* on npuNch0 */
#define PDMA_FROM_DEVICE _IOWR(NPU_IOC_MAGIC, 3, struct pdma_xfer)  /* on npuNch1 */
#define NPU_ADMIN_CMD _IOWR(NPU_IOC_MAGIC, 2, struct npu_admin_cmd) /* on npuN_mgmt */

#endif
