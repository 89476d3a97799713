// SPDX-License-Identifier: GPL-2.0-or-later
// The NPU card as its firmware lays it out: card memory by device address
// and the firmware's management command codes. The driver's records and
// request codes are uapi/npu_ioctl.h.
#ifndef VELMORA_NPU_CARD_H
#define VELMORA_NPU_CARD_H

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
