/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * A module is a shared object here: the harness opens it, calls
 * init_module() and cleanup_module(), and closes it again, which gives
 * every load fresh static data as a real module load does.
 */
#ifndef KSTUB_LINUX_MODULE_H
#define KSTUB_LINUX_MODULE_H

#include <linux/moduleparam.h>

int init_module(void);
void cleanup_module(void);

#define module_init(fn) \
	int init_module(void) __attribute__((alias(#fn)))
#define module_exit(fn) \
	void cleanup_module(void) __attribute__((alias(#fn)))

#define KSTUB_MODINFO(tag, text) \
	static const char __kstub_##tag[] __attribute__((unused)) = text

#define MODULE_LICENSE(text)		KSTUB_MODINFO(license, text)
#define MODULE_DESCRIPTION(text)	KSTUB_MODINFO(description, text)
#define MODULE_AUTHOR(text)		KSTUB_MODINFO(author, text)

#endif
