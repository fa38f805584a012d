// SPDX-License-Identifier: GPL-2.0-only
/*
 * Power switch of the Tarvi board as an input device.
 *
 * The switch is a GPIO line named in the board configuration. It is
 * reported to user space as KEY_POWER (1 while the switch is on) and read
 * back through the attribute /sys/devices/knob/power_switch.
 */

#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/input.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/device.h>

#include "script.h"

#define DRV_NAME	"tarvi-knob"
#define DRV_TAG		"###" DRV_NAME "###"

#define KNOB_DEBUG	0x1	/* debug_mask bit for the debug messages */

/*
 * Level reported when the board has no switch line: the idle level of the
 * active-low line, so the key reads as off and no press is invented.
 */
#define KNOB_IDLE_LEVEL	1

/* "<7>" is part of the text here: it does not open the line */
#define knob_dbg(fmt, ...)						\
	do {								\
		if (debug_mask & KNOB_DEBUG)				\
			printk(DRV_TAG "<7>" fmt, ##__VA_ARGS__);	\
	} while (0)

static int debug_mask;
module_param(debug_mask, int, 0664);
MODULE_PARM_DESC(debug_mask, "bit 0: debug messages");

static int power_gpio = -1;
static struct input_dev *knob_input;
static int knob_irq = -1;		/* interrupt held, or -1 */
static bool knob_gpio_claimed;		/* power_gpio is ours to free */
static bool knob_registered;		/* knob_device is registered */

/* The line is active low: a low level means the switch is on. */
static int knob_power_state(void)
{
	int level = KNOB_IDLE_LEVEL;

	if (gpio_is_valid(power_gpio))
		level = gpio_get_value(power_gpio);

	return level ? 0 : 1;
}

static void knob_report(int state)
{
	input_report_key(knob_input, KEY_POWER, state);
	input_sync(knob_input);
}

static irqreturn_t power_irq_service(int irq, void *dev_id)
{
	int state = knob_power_state();

	printk("power_irq_service power_switch:%d\n", state);
	knob_report(state);

	return IRQ_HANDLED;
}

static ssize_t knob_state_show(struct device *dev,
			       struct device_attribute *attr, char *buf)
{
	int state = knob_power_state();

	knob_dbg("power_on = %d \n", state);

	return sprintf(buf, "%d\n", state);
}

/* Writes are accepted whole, so that the writer is done, and ignored. */
static ssize_t knob_state_store(struct device *dev,
				struct device_attribute *attr,
				const char *buf, size_t count)
{
	return count;
}

static DEVICE_ATTR(power_switch, 0664, knob_state_show, knob_state_store);

static struct attribute *knob_attrs[] = {
	&dev_attr_power_switch.attr,
	NULL
};

static const struct attribute_group knob_attr_group = {
	.attrs = knob_attrs,
};

static const struct attribute_group *knob_attr_groups[] = {
	&knob_attr_group,
	NULL
};

/* knob_device is static: there is nothing to free */
static void knob_release(struct device *dev)
{
}

static struct device knob_device = {
	.init_name = "knob",
	.release = knob_release,
};

static void knob_setup_switch(void)
{
	union script_item item;
	int error;
	int irq;

	if (script_get_item("platform", "power_switch", &item) !=
	    SCRIPT_ITEM_GPIO) {
		printk("get power_switch gpio failed\n");
		return;
	}

	power_gpio = item.gpio.gpio;
	printk("gpio num = %d\n", power_gpio);
	printk("gpio mul_sel = %d\n", item.gpio.mul_sel);

	/*
	 * A line that nothing serves (a number out of range, or no chip
	 * behind it) is treated as no line at all: 3.4 would read it and map
	 * it to an interrupt through a chip it does not check for, and 6.1
	 * reads it as low, that is as on. 3.4 refuses the claim with
	 * -EINVAL, 6.1 with -EPROBE_DEFER.
	 */
	error = gpio_is_valid(power_gpio) ?
		gpio_request(power_gpio, "power_switch") : -EINVAL;
	if (error == -EINVAL || error == -EPROBE_DEFER) {
		power_gpio = -1;
		return;
	}

	/*
	 * A line that another owner holds is still read and its interrupt
	 * still requested, but only a line claimed here is freed at unload.
	 */
	if (!error)
		knob_gpio_claimed = true;

	/* without an interrupt the switch is still read at load and in sysfs */
	irq = gpio_to_irq(power_gpio);
	if (!request_irq(irq, power_irq_service,
			 IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING |
			 IRQF_NO_SUSPEND,
			 "power switch irq", NULL))
		knob_irq = irq;
}

static int __init tarvi_knob_init(void)
{
	int error;

	printk("tarvitb_init \n");

	knob_input = input_allocate_device();
	if (!knob_input) {
		knob_dbg("<3>tarvitb: not enough memory for input device\n");
		printk("tarvi_knob_init failed. \n");
		return -ENOMEM;
	}

	knob_input->name = DRV_NAME;
	knob_input->phys = "tarvitb/input0";
	knob_input->id.bustype = BUS_HOST;
	knob_input->id.vendor = 0x0001;
	knob_input->id.product = 0x0001;
	knob_input->id.version = 0x0100;

	knob_input->evbit[0] = BIT_MASK(EV_KEY);
	set_bit(KEY_POWER, knob_input->keybit);

	error = input_register_device(knob_input);
	if (error) {
		input_free_device(knob_input);
		knob_input = NULL;
		printk("tarvi_knob_init failed. \n");
		return error;
	}

	knob_setup_switch();

	/* report the initial state of the switch */
	knob_report(knob_power_state());

	/* without the attribute the input device still reports the switch */
	knob_device.groups = knob_attr_groups;
	if (device_register(&knob_device))
		printk("%s register knob driver as misc device error\n",
		       __func__);
	else
		knob_registered = true;

	return 0;
}

static void __exit tarvi_knob_exit(void)
{
	if (knob_registered)
		device_unregister(&knob_device);
	/* before the input device, so no interrupt reports through it */
	if (knob_irq >= 0)
		free_irq(knob_irq, NULL);
	input_unregister_device(knob_input);
	if (knob_gpio_claimed)
		gpio_free(power_gpio);
}

module_init(tarvi_knob_init);
module_exit(tarvi_knob_exit);

MODULE_DESCRIPTION("Tarvi power switch as KEY_POWER");
MODULE_LICENSE("GPL");
