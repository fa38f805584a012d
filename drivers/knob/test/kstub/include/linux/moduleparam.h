/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * module_param(name, type, perm) publishes the parameter as the symbol
 * __param_<name>, which the harness looks up in the loaded module.
 */
#ifndef KSTUB_LINUX_MODULEPARAM_H
#define KSTUB_LINUX_MODULEPARAM_H

#include <linux/types.h>
#include "../../kstub.h"

/* only int parameters exist here: anything else fails to compile */
#define KSTUB_PARAM_int int

#define module_param(name, type, perm)					\
	struct kstub_param __param_##name = {				\
		#name, #type, perm,					\
		(KSTUB_PARAM_##type *)&(name)				\
	}

#define MODULE_PARM_DESC(name, text) \
	static const char __kstub_parm_desc_##name[] __attribute__((unused)) = \
		text

#endif
