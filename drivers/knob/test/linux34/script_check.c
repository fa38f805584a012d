// SPDX-License-Identifier: GPL-2.0-only
/*
 * Our script.h held against the platform kernel's own declaration of the
 * board configuration lookup (mach/sys_config.h). Everything is checked
 * while compiling: the object does nothing and is never loaded.
 *
 * The two headers declare script_get_item() with different types, so the
 * platform's prototype is renamed while it is read.
 */

#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/stddef.h>

#define script_get_item platform_script_get_item
#include <mach/sys_config.h>
#undef script_get_item

#include "script.h"

#define same_place(member)						\
	(offsetof(script_item_u, gpio.member) ==			\
	 offsetof(union script_item, gpio.member) &&			\
	 sizeof(((script_item_u *)0)->gpio.member) ==			\
	 sizeof(((union script_item *)0)->gpio.member))

_Static_assert(SCIRPT_ITEM_VALUE_TYPE_PIO == SCRIPT_ITEM_GPIO &&
	       SCRIPT_ITEM_GPIO == 3,
	       "the platform's GPIO item kind is not ours");
_Static_assert(same_place(gpio),
	       "the GPIO number is not where the platform puts it");
_Static_assert(same_place(mul_sel),
	       "the function selector is not where the platform puts it");
_Static_assert(sizeof(union script_item) >= sizeof(script_item_u),
	       "the platform copies more than our item buffer holds");
_Static_assert(__alignof__(union script_item) >= __alignof__(script_item_u),
	       "our item buffer is less aligned than the platform's item");
/* the platform returns its enum where we read an int */
_Static_assert(sizeof(script_item_value_type_e) == sizeof(int),
	       "the platform's item kind is not returned as an int");

MODULE_LICENSE("GPL");
