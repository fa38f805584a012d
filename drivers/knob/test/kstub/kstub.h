/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Control side of the user-space kernel: the harness sets up the board,
 * makes single kernel calls fail, drives the switch line and reads back
 * everything the driver did, in order.
 */
#ifndef KSTUB_H
#define KSTUB_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What module_param() publishes as __param_<name>. */
struct kstub_param {
	const char *name;
	const char *type;
	unsigned int perm;
	int *value;
};

/* The board and the faults of one run; kstub_default_config() fills it. */
struct kstub_config {
	int script_kind;		/* kind script_get_item() returns */
	unsigned int script_gpio;	/* first word of the item */
	unsigned int script_mul_sel;	/* second word of the item */
	int line_level;			/* level of the switch line */
	const char *line_owner;		/* label of another claim on the line */
	bool no_chip;			/* no GPIO chip serves the item's line */
	int gpio_request_error;		/* gpio_request() result without a chip
					 * (0: -EINVAL, as 3.4 says) */
	bool fail_input_alloc;		/* input_allocate_device() gives NULL */
	int input_register_error;	/* input_register_device() result */
	int request_irq_error;		/* returned by request_threaded_irq() */
	int device_register_error;	/* returned by device_register() */
};

#define KSTUB_IRQ_BASE		100	/* interrupt of GPIO n is 100 + n */
#define KSTUB_PAGE_SIZE		4096

enum kstub_kind {
	KSTUB_LOG,	/* one printk() */
	KSTUB_EVENT,	/* one input_event() */
	KSTUB_CALL,	/* a kernel call that obtains or releases something */
	KSTUB_WARN,	/* misuse a real kernel would warn about or crash on */
};

struct kstub_record {
	enum kstub_kind kind;
	char text[512];			/* log text, call or warning */
	unsigned int type, code;	/* KSTUB_EVENT */
	int value;			/* KSTUB_EVENT */
	bool delivered;			/* KSTUB_EVENT: passed on by the core */
};

/* Identity and capabilities of the input device, as registered. */
struct kstub_input_info {
	bool registered;
	const char *name;
	const char *phys;
	unsigned int bustype, vendor, product, version;
	unsigned long evbit;		/* event types 0 to 31 */
	unsigned int key_count;		/* keys set in keybit */
	bool has_key_power;
};

void kstub_default_config(struct kstub_config *config);

/* A fresh kernel with this board; clears the records. */
void kstub_reset(const struct kstub_config *config);

size_t kstub_record_count(void);
const struct kstub_record *kstub_record_at(size_t index);

/*
 * Sets the switch line; a change is an edge, which runs the handler when
 * the interrupt is held for that edge. Returns the handler's result, or
 * -1 when no handler ran.
 */
int kstub_set_line(int level);

/* Runs the line's handler without a change of level (a bounce). */
int kstub_fire_irq(void);

struct kstub_input_info kstub_input(void);

/* "/sys/devices/<name>" of the registered device, or NULL. */
const char *kstub_device_path(void);

/*
 * Attribute access by sysfs path. kstub_attr_read() copies the text (at
 * most size - 1 bytes, then a NUL) and returns show()'s result;
 * kstub_attr_write() returns store()'s. Both return -ENOENT without such
 * an attribute; kstub_attr_mode() returns -1 then.
 */
long kstub_attr_read(const char *path, char *buf, size_t size);
long kstub_attr_write(const char *path, const char *text, size_t count);
int kstub_attr_mode(const char *path);

/* What is still held: live input devices, interrupts, devices. */
int kstub_input_devices_alive(void);
bool kstub_irq_held(void);
bool kstub_device_registered(void);

/*
 * Claims on the switch line: whether the module holds one (it must not at
 * the end of a run), and the label of whoever holds the line, or NULL.
 */
bool kstub_gpio_claimed(void);
const char *kstub_gpio_owner(void);

#ifdef __cplusplus
}
#endif

#endif
