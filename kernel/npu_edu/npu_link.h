/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The link between the kernel tier's test driver and the card model that
 * runs as a daemon in the same guest (`npusim serve`). The driver owns the
 * PCI device, the nodes and the class; the daemon owns what the card does.
 * The daemon reads one npu_link_msg per read() from /dev/npu_link and
 * answers each request (id not 0) with one npu_link_reply per write();
 * notifications (id 0) get no answer. Messages come in the order the
 * driver saw them, so a probe is seen before any request to that card.
 */
#ifndef VELMORA_NPU_LINK_H
#define VELMORA_NPU_LINK_H

#include <linux/types.h>

#define NPU_LINK_DEVICE "npu_link"

enum npu_link_kind {
	NPU_LINK_PROBE = 1,	 /* notification: the card is bound (flags) */
	NPU_LINK_REMOVE = 2,	 /* notification: the card is unbound */
	NPU_LINK_IOCTL = 3,	 /* a request on a node of the right kind */
	NPU_LINK_FW_VERSION = 4, /* the fw_version attribute is read */
};

/* Which of a card's four nodes a request came through. */
enum npu_link_node {
	NPU_NODE_BASE = 0,
	NPU_NODE_CH0 = 1,
	NPU_NODE_CH1 = 2,
	NPU_NODE_MGMT = 3,
};

struct npu_link_msg {
	__u32 id;   /* 0 for a notification */
	__u32 kind; /* enum npu_link_kind */
	__u32 devnum;
	__u32 node;    /* enum npu_link_node */
	__s32 pid;     /* the calling thread, whose memory holds the record */
	__u32 request; /* the ioctl request code */
	__u64 arg;     /* the record's address in the caller */
	__u32 flags;   /* NPU_LINK_PROBE: NPU_LINK_WAS_RESET */
	char busname[28];
};

/* The device went through a reset (a Secondary Bus Reset, a power-on)
 * since the driver last had it. */
#define NPU_LINK_WAS_RESET 1u

struct npu_link_reply {
	__u32 id;
	__s32 error;   /* 0 or a positive errno for the caller */
	char text[64]; /* NPU_LINK_FW_VERSION: the version, NUL-terminated */
};

#ifdef __cplusplus
static_assert(sizeof(struct npu_link_msg) == 64, "npu_link_msg is 64 bytes");
static_assert(sizeof(struct npu_link_reply) == 72, "npu_link_reply is 72 bytes");
#else
_Static_assert(sizeof(struct npu_link_msg) == 64, "npu_link_msg is 64 bytes");
_Static_assert(sizeof(struct npu_link_reply) == 72, "npu_link_reply is 72 bytes");
#endif

#endif
