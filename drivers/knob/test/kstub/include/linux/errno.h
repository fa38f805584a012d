/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_ERRNO_H
#define KSTUB_LINUX_ERRNO_H

/* kstub.c returns these negated, so a refused argument gives -22. */
#define ENOENT		2
#define ENOMEM		12
#define EBUSY		16
#define ENODEV		19
#define EINVAL		22
#define EPROBE_DEFER	517

#endif
