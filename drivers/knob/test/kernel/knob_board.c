// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test board for tarvi_knob on a stock kernel; never shipped.
 *
 * It stands in for the platform kernel: it exports script_get_item(),
 * which answers "platform" / "power_switch" with a GPIO item, and it
 * registers the GPIO chip that the item points into. The chip has two
 * input lines with an interrupt controller:
 *
 *   line 0  the switch; its interrupt can be requested
 *   line 1  a switch whose interrupt request is refused
 *
 * The debugfs file knob_board/line sets the level of the item's line,
 * raising its interrupt in hard interrupt context on every edge the
 * requested trigger covers, as the hardware would. Writing "b" raises the
 * interrupt without a change of level (a bouncing contact). Reading it
 * gives "<gpio number of the item> <level>".
 *
 * Parameters: item=switch|none|noirq|nochip picks the board configuration
 * (the switch on line 0, no GPIO item, the switch on line 1, or a GPIO
 * number just below the chip, which no chip serves); claim=1 makes
 * the board hold the item's line itself, under the label "board-claim";
 * taken=1 makes the board take the device name "knob" in /sys/devices
 * first, so that the driver's own device cannot register.
 */

#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/machine.h>
#include <linux/irq.h>
#include <linux/irqdesc.h>
#include <linux/irq_work.h>
#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/uaccess.h>

#include "script.h"

#define BOARD_NAME		"knob-board"
#define BOARD_LINES		2
#define BOARD_LINE_NOIRQ	1	/* its interrupt request is refused */
#define BOARD_MUL_SEL		6	/* function selector in the item */

static char *item = "switch";
module_param(item, charp, 0444);
MODULE_PARM_DESC(item, "switch (line 0), none (no GPIO item), noirq (line 1), "
		 "nochip (a number no chip serves)");

static bool claim;
module_param(claim, bool, 0444);
MODULE_PARM_DESC(claim, "hold the item's line as \"board-claim\"");

static bool taken;
module_param(taken, bool, 0444);
MODULE_PARM_DESC(taken, "take /sys/devices/knob before the driver does");

static struct gpio_chip board_chip;
static unsigned int board_line;		/* line the item names */
static bool board_has_item;
static bool board_no_chip;		/* the item names no chip's line */
static int board_level[BOARD_LINES] = { 1, 1 };	/* idle: switch off */
static unsigned int board_trigger[BOARD_LINES];	/* IRQ_TYPE_EDGE_* */
static struct gpio_desc *board_claim;
static struct dentry *board_dir;
static DEFINE_MUTEX(board_lock);	/* one writer of the line at a time */

/* The item's GPIO number: a line of the chip, or just below it. */
static int board_item_gpio(void)
{
	return board_no_chip ? board_chip.base - 1 :
	       board_chip.base + (int)board_line;
}

int script_get_item(const char *main_key, const char *sub_key,
		    union script_item *out)
{
	if (strcmp(main_key, "platform") || strcmp(sub_key, "power_switch") ||
	    !board_has_item)
		return 0;

	memset(out, 0, sizeof(*out));
	out->gpio.gpio = board_item_gpio();
	out->gpio.mul_sel = BOARD_MUL_SEL;
	return SCRIPT_ITEM_GPIO;
}
EXPORT_SYMBOL(script_get_item);

static int board_get(struct gpio_chip *gc, unsigned int offset)
{
	return READ_ONCE(board_level[offset]);
}

static int board_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return GPIO_LINE_DIRECTION_IN;
}

static int board_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return 0;
}

static void board_irq_mask(struct irq_data *d)
{
	gpiochip_disable_irq(&board_chip, irqd_to_hwirq(d));
}

static void board_irq_unmask(struct irq_data *d)
{
	gpiochip_enable_irq(&board_chip, irqd_to_hwirq(d));
}

static int board_irq_set_type(struct irq_data *d, unsigned int type)
{
	if (type & IRQ_TYPE_LEVEL_MASK)
		return -EINVAL;
	board_trigger[irqd_to_hwirq(d)] = type & IRQ_TYPE_EDGE_BOTH;
	return 0;
}

static int board_irq_reqres(struct irq_data *d)
{
	if (irqd_to_hwirq(d) == BOARD_LINE_NOIRQ)
		return -EBUSY;
	return gpiochip_irq_reqres(d);
}

static void board_irq_relres(struct irq_data *d)
{
	gpiochip_irq_relres(d);
}

static const struct irq_chip board_irq_chip = {
	.name			= BOARD_NAME,
	.irq_mask		= board_irq_mask,
	.irq_unmask		= board_irq_unmask,
	.irq_set_type		= board_irq_set_type,
	.irq_request_resources	= board_irq_reqres,
	.irq_release_resources	= board_irq_relres,
	.flags			= IRQCHIP_IMMUTABLE,
};

/* The edge is delivered from hard interrupt context, as a real one is. */
static void board_raise(struct irq_work *work)
{
	generic_handle_domain_irq(board_chip.irq.domain, board_line);
}

static struct irq_work board_edge = IRQ_WORK_INIT_HARD(board_raise);

static void board_fire(void)
{
	irq_work_queue(&board_edge);
	irq_work_sync(&board_edge);
}

static ssize_t board_line_read(struct file *file, char __user *buf,
			       size_t count, loff_t *pos)
{
	char text[32];
	int len;

	len = scnprintf(text, sizeof(text), "%d %d\n", board_item_gpio(),
			READ_ONCE(board_level[board_line]));
	return simple_read_from_buffer(buf, count, pos, text, len);
}

static ssize_t board_line_write(struct file *file, const char __user *buf,
				size_t count, loff_t *pos)
{
	unsigned int edge;
	char c;
	int level;

	if (!count || get_user(c, buf))
		return -EFAULT;

	mutex_lock(&board_lock);
	switch (c) {
	case '0':
	case '1':
		level = c - '0';
		if (level == board_level[board_line])
			break;
		WRITE_ONCE(board_level[board_line], level);
		edge = level ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
		if (board_trigger[board_line] & edge)
			board_fire();
		break;
	case 'b':
		board_fire();
		break;
	default:
		count = -EINVAL;
	}
	mutex_unlock(&board_lock);
	return count;
}

static const struct file_operations board_line_fops = {
	.owner	= THIS_MODULE,
	.read	= board_line_read,
	.write	= board_line_write,
	.llseek	= default_llseek,
};

/* board_device is static: there is nothing to free */
static void board_device_release(struct device *dev)
{
}

static struct device board_device = {
	.init_name = "knob",
	.release = board_device_release,
};

static int __init knob_board_init(void)
{
	struct gpio_irq_chip *girq;
	int error;

	if (!strcmp(item, "switch")) {
		board_has_item = true;
	} else if (!strcmp(item, "noirq")) {
		board_has_item = true;
		board_line = BOARD_LINE_NOIRQ;
	} else if (!strcmp(item, "nochip")) {
		board_has_item = true;
		board_no_chip = true;
	} else if (strcmp(item, "none")) {
		return -EINVAL;
	}

	board_chip.label = BOARD_NAME;
	board_chip.owner = THIS_MODULE;
	board_chip.base = -1;
	board_chip.ngpio = BOARD_LINES;
	board_chip.get = board_get;
	board_chip.get_direction = board_get_direction;
	board_chip.direction_input = board_direction_input;

	girq = &board_chip.irq;
	gpio_irq_chip_set_chip(girq, &board_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;

	error = gpiochip_add_data(&board_chip, NULL);
	if (error)
		return error;

	if (claim) {
		/* the chip's own request takes no reference on this module */
		board_claim = gpiochip_request_own_desc(&board_chip, board_line,
				"board-claim", GPIO_LOOKUP_FLAGS_DEFAULT,
				GPIOD_IN);
		if (IS_ERR(board_claim)) {
			error = PTR_ERR(board_claim);
			board_claim = NULL;
			goto err_chip;
		}
	}

	if (taken) {
		error = device_register(&board_device);
		if (error) {
			put_device(&board_device);
			goto err_claim;
		}
	}

	board_dir = debugfs_create_dir("knob_board", NULL);
	debugfs_create_file("line", 0600, board_dir, NULL, &board_line_fops);
	return 0;

err_claim:
	if (board_claim)
		gpiochip_free_own_desc(board_claim);
err_chip:
	gpiochip_remove(&board_chip);
	return error;
}

static void __exit knob_board_exit(void)
{
	debugfs_remove_recursive(board_dir);
	if (taken)
		device_unregister(&board_device);
	if (board_claim)
		gpiochip_free_own_desc(board_claim);
	gpiochip_remove(&board_chip);
}

module_init(knob_board_init);
module_exit(knob_board_exit);

MODULE_DESCRIPTION("Test board for tarvi_knob: board configuration, GPIO chip");
MODULE_LICENSE("GPL");
