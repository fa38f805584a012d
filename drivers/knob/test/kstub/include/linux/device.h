/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_DEVICE_H
#define KSTUB_LINUX_DEVICE_H

#include <linux/types.h>
#include <linux/sysfs.h>

/* Declares the device and attribute types with the register and unregister pair that kstub.c
   implements; one device can be registered at a time. */
struct bus_type;
struct class;

struct device {
	struct device *parent;
	const char *init_name;		/* taken as the name when added */
	struct bus_type *bus;
	struct class *class;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
};

struct device_attribute {
	/* find_attr() gets from a struct attribute back to this struct through container_of, so
	   attributes listed in groups must be embedded here. */
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr,
			char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr,
			 const char *buf, size_t count);
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = \
		__ATTR(_name, _mode, _show, _store)

int device_register(struct device *dev);
void device_unregister(struct device *dev);

#endif
