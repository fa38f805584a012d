/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_GPIO_H
#define KSTUB_LINUX_GPIO_H

#include <linux/types.h>

/* Counts numbers from zero up as valid without asking for a chip, so gpio_request() can still
   refuse one. */
static inline bool gpio_is_valid(int number)
{
	return number >= 0;
}

int gpio_request(unsigned int gpio, const char *label);
int gpio_get_value(unsigned int gpio);
int gpio_to_irq(unsigned int gpio);
void gpio_free(unsigned int gpio);

#endif
