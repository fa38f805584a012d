/* SPDX-License-Identifier: GPL-2.0-only */
/* Stand-in kernel types for building the driver in user space. */
#ifndef KSTUB_LINUX_TYPES_H
#define KSTUB_LINUX_TYPES_H

#include <stdbool.h>
#include <stddef.h>

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef int s32;
typedef unsigned short umode_t;
typedef __PTRDIFF_TYPE__ ssize_t;	/* same width as the C library's */

#endif
