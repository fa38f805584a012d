// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test board for tarvi_knob on the device's kernel series (3.4); never
 * shipped. The 3.4 form of test/kernel/knob_board.c, with the same
 * parameters and the same debugfs file.
 *
 * It stands in for the platform kernel: it exports script_get_item(),
 * which answers "platform" / "power_switch" with a GPIO item, and it
 * registers the GPIO chip that the item points into. The chip has two
 * input lines, each with an interrupt of its own:
 *
 *   line 0  the switch; its interrupt can be requested
 *   line 1  a switch whose interrupt cannot be requested
 *
 * The debugfs file knob_board/line sets the level of the switch line,
 * raising its interrupt in hard interrupt context on every edge the
 * requested trigger covers, as the hardware would. Writing "b" raises the
 * interrupt without a change of level (a bouncing contact). Reading it
 * gives "<gpio number of the item> <level>".
 *
 * Parameters: item=switch|none|noirq|nochip picks the board configuration
 * (the switch on line 0, no GPIO item, the switch on line 1, or a GPIO
 * number that no chip serves); claim=1 makes the board hold the item's line
 * itself, under the label "board-claim"; taken=1 makes the board take the
 * device name "knob" in /sys/devices first, so that the driver's own device
 * cannot register.
 */

#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/gpio.h>
#include <linux/irq.h>
#include <linux/interrupt.h>
#include <linux/irq_work.h>
#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>

#include "script.h"

#define BOARD_NAME		"knob-board"
#define BOARD_LINES		2
#define BOARD_LINE_NOIRQ	1	/* its interrupt cannot be requested */
#define BOARD_MUL_SEL		6	/* function selector in the item */
#define BOARD_IRQ_FROM		160	/* above the board's own interrupts */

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
static int board_irq = -1;		/* interrupt of line 0 */
static bool board_claimed;
static struct dentry *board_dir;
static DEFINE_MUTEX(board_lock);	/* one writer of the line at a time */

/* The item's GPIO number: just below the chip, where no chip is, or a line. */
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
	return ACCESS_ONCE(board_level[offset]);
}

static int board_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return 0;
}

static int board_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	return board_irq + offset;
}

static void board_irq_mask(struct irq_data *d)
{
}

static void board_irq_unmask(struct irq_data *d)
{
}

static int board_irq_set_type(struct irq_data *d, unsigned int type)
{
	if (type & IRQ_TYPE_LEVEL_MASK)
		return -EINVAL;
	board_trigger[d->irq - board_irq] = type & IRQ_TYPE_EDGE_BOTH;
	return 0;
}

static struct irq_chip board_irq_chip = {
	.name		= BOARD_NAME,
	.irq_mask	= board_irq_mask,
	.irq_unmask	= board_irq_unmask,
	.irq_set_type	= board_irq_set_type,
};

/*
 * The edge is delivered from hard interrupt context, as a real one is:
 * without an interrupt of its own, 3.4 on ARM runs irq_work from the next
 * timer tick.
 */
static void board_raise(struct irq_work *work)
{
	generic_handle_irq(board_irq + board_line);
}

static struct irq_work board_edge;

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
			ACCESS_ONCE(board_level[board_line]));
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
		ACCESS_ONCE(board_level[board_line]) = level;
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

static int __init board_irqs_add(void)
{
	unsigned int line;
	int irq;

	irq = irq_alloc_descs(-1, BOARD_IRQ_FROM, BOARD_LINES, 0);
	if (irq < 0)
		return irq;
	board_irq = irq;
	for (line = 0; line < BOARD_LINES; line++) {
		irq_set_chip(irq + line, &board_irq_chip);
		irq_set_handler(irq + line, handle_simple_irq);
		/* an ARM interrupt cannot be requested until it is cleared */
		if (line == BOARD_LINE_NOIRQ)
			irq_modify_status(irq + line, 0, IRQ_NOREQUEST);
		else
			irq_modify_status(irq + line, IRQ_NOREQUEST,
					  IRQ_NOPROBE);
	}
	return 0;
}

static void board_irqs_remove(void)
{
	unsigned int line;

	for (line = 0; line < BOARD_LINES; line++) {
		irq_set_handler(board_irq + line, NULL);
		irq_set_chip(board_irq + line, NULL);
	}
	irq_free_descs(board_irq, BOARD_LINES);
}

static int __init knob_board_init(void)
{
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

	init_irq_work(&board_edge, board_raise);
	error = board_irqs_add();
	if (error)
		return error;

	board_chip.label = BOARD_NAME;
	/*
	 * A claim on a line pins the chip's owner: with the board's own claim
	 * the board could never be unloaded, so that chip has no owner.
	 */
	board_chip.owner = claim ? NULL : THIS_MODULE;
	board_chip.base = -1;
	board_chip.ngpio = BOARD_LINES;
	board_chip.get = board_get;
	board_chip.direction_input = board_direction_input;
	board_chip.to_irq = board_to_irq;

	error = gpiochip_add(&board_chip);
	if (error)
		goto err_irqs;

	if (claim) {
		error = gpio_request(board_item_gpio(), "board-claim");
		if (error)
			goto err_chip;
		board_claimed = true;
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
	if (board_claimed)
		gpio_free(board_item_gpio());
err_chip:
	if (gpiochip_remove(&board_chip))
		pr_err(BOARD_NAME ": chip still in use\n");
err_irqs:
	board_irqs_remove();
	return error;
}

static void __exit knob_board_exit(void)
{
	debugfs_remove_recursive(board_dir);
	if (taken)
		device_unregister(&board_device);
	if (board_claimed)
		gpio_free(board_item_gpio());
	/* 3.4 refuses while a line is claimed: the test frees them first */
	if (gpiochip_remove(&board_chip))
		pr_err(BOARD_NAME ": chip still in use\n");
	board_irqs_remove();
}

module_init(knob_board_init);
module_exit(knob_board_exit);

MODULE_DESCRIPTION("Test board for tarvi_knob on 3.4: board configuration, GPIO chip");
MODULE_LICENSE("GPL");
