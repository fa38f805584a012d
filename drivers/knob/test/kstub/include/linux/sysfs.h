/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_SYSFS_H
#define KSTUB_LINUX_SYSFS_H

#include <linux/types.h>

/* Describes attributes by name and mode and gathers them into groups; find_attr() walks attrs up
   to a NULL entry. */
struct attribute {
	const char *name;
	umode_t mode;
};

struct attribute_group {
	const char *name;		/* NULL: in the device directory */
	struct attribute **attrs;
};

#define __ATTR(_name, _mode, _show, _store) {				\
	.attr = { .name = #_name, .mode = _mode },			\
	.show = _show,							\
	.store = _store,						\
}

#endif
