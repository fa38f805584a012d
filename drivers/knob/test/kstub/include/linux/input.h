/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_INPUT_H
#define KSTUB_LINUX_INPUT_H

#include <linux/types.h>
#include <linux/bitops.h>

/* Describes an input device by capability bitmaps and funnels key and sync reports into
   input_event(), which consults those bitmaps before it counts an event as delivered. */
#define EV_SYN		0x00
#define EV_KEY		0x01
#define EV_MAX		0x1f
#define EV_CNT		(EV_MAX + 1)

#define SYN_REPORT	0

#define KEY_POWER	116
#define KEY_MAX		0x2ff
#define KEY_CNT		(KEY_MAX + 1)

#define BUS_HOST	0x19

struct input_id {
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
};

struct input_dev {
	const char *name;
	const char *phys;
	struct input_id id;

	/* EV_CNT is 32, so one long holds every event type. */
	unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
	unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];

	/* Updated by input_event() and compared there, so that a repeated state is dropped. */
	unsigned long key[BITS_TO_LONGS(KEY_CNT)];	/* current key state */
	bool unsynced;		/* an event went out since the last sync */
};

struct input_dev *input_allocate_device(void);
void input_free_device(struct input_dev *dev);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
void input_event(struct input_dev *dev, unsigned int type, unsigned int code,
		 int value);

static inline void input_report_key(struct input_dev *dev, unsigned int code,
				    int value)
{
	/* Any nonzero value becomes 1, so -5 and 1 both mean pressed. */
	input_event(dev, EV_KEY, code, !!value);
}

static inline void input_sync(struct input_dev *dev)
{
	input_event(dev, EV_SYN, SYN_REPORT, 0);
}

#endif
