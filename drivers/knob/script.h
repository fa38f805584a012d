/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Board configuration lookup of the platform kernel.
 *
 * The platform kernel keeps the board configuration as items under a main
 * key and a sub key. script_get_item() copies the item it finds into the
 * caller's buffer and returns the item's kind.
 */
#ifndef TARVI_KNOB_SCRIPT_H
#define TARVI_KNOB_SCRIPT_H

#include <linux/types.h>

#define SCRIPT_ITEM_GPIO	3	/* a pin: struct script_gpio_item */

struct script_gpio_item {
	u32 gpio;			/* GPIO number */
	u32 mul_sel;			/* function selector of the pin */
};

/*
 * Only the first two words of a GPIO item are read here; the buffer is
 * larger because the platform copies its whole item into it.
 */
#define SCRIPT_ITEM_WORDS	16

union script_item {
	struct script_gpio_item gpio;
	u32 words[SCRIPT_ITEM_WORDS];
};

int script_get_item(const char *main_key, const char *sub_key,
		    union script_item *item);

#endif
