/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_INIT_H
#define KSTUB_LINUX_INIT_H

#define __init
#define __exit

#endif
