// SPDX-License-Identifier: GPL-2.0-only
/*
 * A small kernel in user space for the knob driver: the input core, one
 * GPIO line with its interrupt, interrupt requests, the driver core with
 * sysfs attributes, printk, and the platform's board configuration.
 *
 * Every call that obtains or releases something, every printk and every
 * input event is recorded in order. Misuse that a real kernel would warn
 * about (or crash on) is recorded as a warning instead.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/input.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/device.h>

#include "../../script.h"
#include "kstub.h"

// Plays the kernel side of a driver test out of static tables. kstub_reset() starts a run by
// copying the configuration and emptying the state; the driver's calls then check that state,
// append to records, and change a slot or return an error. The test side runs the stored interrupt
// handler through kstub_set_line() and kstub_fire_irq(), uses the attribute read and write calls,
// and inspects the outcome with the getters. Nothing is locked, so calls must not come from
// several threads at once.
#define KSTUB_MAX_RECORDS	1024
#define KSTUB_MAX_INPUTS	4

// A slot goes from free to allocated to registered. Unregistering leads straight back to free, so
// a later input_free_device() on it is a warning.
enum input_state {
	INPUT_FREE,
	INPUT_ALLOCATED,
	INPUT_REGISTERED,
};

struct input_slot {
	struct input_dev dev;
	enum input_state state;
};

struct irq_slot {
	bool held;
	unsigned int irq;
	irq_handler_t handler;
	unsigned long flags;
	void *dev_id;
};

struct device_slot {
	struct device *dev;		/* NULL: nothing registered */
	char name[64];
	char path[128];
};

static struct kstub_config config;
static struct kstub_record records[KSTUB_MAX_RECORDS];
static size_t record_count;
static struct input_slot inputs[KSTUB_MAX_INPUTS];
static struct irq_slot irq_line;
static const char *gpio_owner;		/* label of the line's claim, or NULL */
static bool gpio_claimed;		/* the claim is the module's */
static struct device_slot device_reg;

// Hands out the next entry, zeroed, because kstub_reset() only rewinds the count and leaves old
// contents behind. A full table aborts the process, so the log is never silently cut short.
static struct kstub_record *new_record(enum kstub_kind kind)
{
	struct kstub_record *rec;

	if (record_count == KSTUB_MAX_RECORDS) {
		fprintf(stderr, "kstub: more than %d records\n",
			KSTUB_MAX_RECORDS);
		abort();
	}
	rec = &records[record_count++];
	memset(rec, 0, sizeof(*rec));
	rec->kind = kind;
	return rec;
}

static void record_text(enum kstub_kind kind, const char *fmt, va_list ap)
{
	struct kstub_record *rec = new_record(kind);

	vsnprintf(rec->text, sizeof(rec->text), fmt, ap);
}

__attribute__((format(printf, 1, 2)))
static void record_call(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	record_text(KSTUB_CALL, fmt, ap);
	va_end(ap);
}

__attribute__((format(printf, 1, 2)))
static void record_warning(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	record_text(KSTUB_WARN, fmt, ap);
	va_end(ap);
}

// Keeps addresses out of the records, so the same calls give the same text on every run.
static const char *pointer_text(const void *p)
{
	return p ? "set" : "null";
}

void kstub_default_config(struct kstub_config *cfg)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->script_kind = SCRIPT_ITEM_GPIO;
	cfg->script_gpio = 37;
	cfg->script_mul_sel = 6;
	cfg->line_level = 1;
}

void kstub_reset(const struct kstub_config *cfg)
{
	config = *cfg;
	// kstub_set_line() compares levels directly, so a configured 5 must become 1 here.
	config.line_level = config.line_level ? 1 : 0;
	record_count = 0;
	memset(inputs, 0, sizeof(inputs));
	memset(&irq_line, 0, sizeof(irq_line));
	memset(&device_reg, 0, sizeof(device_reg));
	// An owner from the configuration holds the line without gpio_claimed, so gpio_request() on
	// the known line gives -EBUSY and gpio_free() warns.
	gpio_owner = config.line_owner;
	gpio_claimed = false;
}

size_t kstub_record_count(void)
{
	return record_count;
}

// Returns NULL past the last record, so a caller can loop until then. Once kstub_reset() has run,
// new records overwrite the entry behind an old pointer.
const struct kstub_record *kstub_record_at(size_t index)
{
	return index < record_count ? &records[index] : NULL;
}

/* printk and sprintf */

int printk(const char *fmt, ...)
{
	struct kstub_record *rec = new_record(KSTUB_LOG);
	va_list ap;
	int len;

	va_start(ap, fmt);
	len = vsnprintf(rec->text, sizeof(rec->text), fmt, ap);
	va_end(ap);
	return len;
}

/* board configuration */

int script_get_item(const char *main_key, const char *sub_key,
		    union script_item *item)
{
	record_call("script_get_item %s %s", main_key, sub_key);
	if (strcmp(main_key, "platform") || strcmp(sub_key, "power_switch"))
		return 0;
	// item is written only for the GPIO kind; with the default configuration its words become 37
	// and 6. For another kind the caller gets the kind alone and item stays as it was.
	if (config.script_kind == SCRIPT_ITEM_GPIO) {
		item->words[0] = config.script_gpio;
		item->words[1] = config.script_mul_sel;
	}
	return config.script_kind;
}

/*
 * GPIO: the board has one line, the switch, when it has a GPIO item and a
 * chip serves that line. A 3.4 kernel reads a line, or maps it to its
 * interrupt, through its chip without checking that it has one (an oops),
 * so those calls on a line without a chip are warnings.
 */

static bool gpio_known(unsigned int gpio)
{
	return config.script_kind == SCRIPT_ITEM_GPIO &&
	       gpio == config.script_gpio && !config.no_chip;
}

int gpio_request(unsigned int gpio, const char *label)
{
	record_call("gpio_request %d %s", (int)gpio, label ? label : "(null)");
	// The configured error applies only without a chip; leaving it at 0 there falls through to
	// -EINVAL.
	if (config.no_chip && config.gpio_request_error)
		return config.gpio_request_error;
	if (!gpio_known(gpio))
		return -EINVAL;
	if (gpio_owner)
		return -EBUSY;
	// Only the pointer is kept, so the label must stay valid while the claim lasts. A NULL label
	// becomes "?" because a NULL owner means the line is free.
	gpio_owner = label ? label : "?";
	gpio_claimed = true;
	return 0;
}

int gpio_get_value(unsigned int gpio)
{
	if (!gpio_known(gpio)) {
		record_warning("gpio_get_value of invalid GPIO %d", (int)gpio);
		return 0;
	}
	return config.line_level;
}

int gpio_to_irq(unsigned int gpio)
{
	if (!gpio_known(gpio)) {
		record_warning("gpio_to_irq of invalid GPIO %d", (int)gpio);
		return -EINVAL;
	}
	return KSTUB_IRQ_BASE + (int)gpio;
}

void gpio_free(unsigned int gpio)
{
	record_call("gpio_free %d", (int)gpio);
	if (!gpio_known(gpio)) {
		record_warning("gpio_free of invalid GPIO %d", (int)gpio);
		return;
	}
	/* a real kernel releases whoever holds the line, without a word */
	if (!gpio_claimed) {
		record_warning("gpio_free of GPIO %d, which the module did not "
			       "claim (owner %s)", (int)gpio,
			       gpio_owner ? gpio_owner : "none");
		return;
	}
	gpio_owner = NULL;
	gpio_claimed = false;
}

// False while an owner set up by the configuration holds the line, unlike kstub_gpio_owner(),
// which then returns its label.
bool kstub_gpio_claimed(void)
{
	return gpio_claimed;
}

const char *kstub_gpio_owner(void)
{
	return gpio_owner;
}

/* interrupts */

static bool irq_known(unsigned int irq)
{
	return config.script_kind == SCRIPT_ITEM_GPIO &&
	       irq == KSTUB_IRQ_BASE + config.script_gpio;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler,
			 irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev_id)
{
	record_call("request_threaded_irq %d handler=%s thread=%s flags=0x%lx "
		    "name=%s dev_id=%s", (int)irq, pointer_text(handler),
		    pointer_text(thread_fn), flags, name, pointer_text(dev_id));
	if (config.request_irq_error)
		return config.request_irq_error;
	if (!irq_known(irq) || (!handler && !thread_fn))
		return -EINVAL;
	if (irq_line.held)
		return -EBUSY;
	// thread_fn is recorded above but not stored, so a request with only a thread function holds
	// the line and run_handler() still returns -1.
	irq_line.held = true;
	irq_line.irq = irq;
	irq_line.handler = handler;
	irq_line.flags = flags;
	irq_line.dev_id = dev_id;
	return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
	record_call("free_irq %d dev_id=%s", (int)irq, pointer_text(dev_id));
	if (!irq_line.held || irq_line.irq != irq) {
		record_warning("Trying to free already-free IRQ %d", (int)irq);
		return;
	}
	if (irq_line.dev_id != dev_id) {
		record_warning("free_irq %d with another cookie", (int)irq);
		return;
	}
	// Clearing flags too makes kstub_set_line() find no trigger once the interrupt is gone.
	memset(&irq_line, 0, sizeof(irq_line));
}

// Returns the handler's result, or -1 when none can run. That value lies outside irqreturn_t, so
// it can't be mistaken for IRQ_NONE.
static int run_handler(void)
{
	if (!irq_line.held || !irq_line.handler)
		return -1;
	return irq_line.handler((int)irq_line.irq, irq_line.dev_id);
}

// Moves the line and runs the handler if that edge was asked for. From level 1, a call with 0 is a
// falling edge: a handler requested with only IRQF_TRIGGER_RISING isn't run and -1 comes back,
// though the new level stays.
int kstub_set_line(int level)
{
	unsigned long trigger;

	level = level ? 1 : 0;
	if (level == config.line_level)
		return -1;
	// Stored before the handler runs, so gpio_get_value() inside it sees the new level.
	config.line_level = level;
	trigger = level ? IRQF_TRIGGER_RISING : IRQF_TRIGGER_FALLING;
	if (!(irq_line.flags & trigger))
		return -1;
	return run_handler();
}

// Runs the handler with no change of level and no look at the trigger flags, as a spurious
// interrupt would.
int kstub_fire_irq(void)
{
	return run_handler();
}

bool kstub_irq_held(void)
{
	return irq_line.held;
}

/* input core */

static struct input_slot *input_slot_of(struct input_dev *dev)
{
	int i;

	// Matches by address alone and ignores state: a freed device still finds its slot, so callers
	// check the state themselves. NULL matches no slot.
	for (i = 0; i < KSTUB_MAX_INPUTS; i++)
		if (&inputs[i].dev == dev)
			return &inputs[i];
	return NULL;
}

static const char *input_name(const struct input_dev *dev)
{
	return dev && dev->name ? dev->name : "(unnamed)";
}

struct input_dev *input_allocate_device(void)
{
	int i;

	record_call("input_allocate_device");
	if (config.fail_input_alloc)
		return NULL;
	for (i = 0; i < KSTUB_MAX_INPUTS; i++) {
		if (inputs[i].state == INPUT_FREE) {
			// A reused slot still holds the previous device's bits and key state, which would
			// otherwise carry over into this one.
			memset(&inputs[i], 0, sizeof(inputs[i]));
			inputs[i].state = INPUT_ALLOCATED;
			return &inputs[i].dev;
		}
	}
	return NULL;
}

void input_free_device(struct input_dev *dev)
{
	struct input_slot *slot;

	record_call("input_free_device %s", input_name(dev));
	if (!dev)
		return;
	slot = input_slot_of(dev);
	if (!slot || slot->state != INPUT_ALLOCATED) {
		record_warning("input_free_device of a device that is %s",
			       slot && slot->state == INPUT_REGISTERED ?
			       "registered" : "not allocated");
		return;
	}
	slot->state = INPUT_FREE;
}

int input_register_device(struct input_dev *dev)
{
	struct input_slot *slot = input_slot_of(dev);

	record_call("input_register_device %s", input_name(dev));
	if (!slot || slot->state != INPUT_ALLOCATED) {
		record_warning("input_register_device of a device that is not "
			       "allocated and unregistered");
		return -EINVAL;
	}
	// On a configured error the slot stays allocated, so the caller still has to give the device
	// back with input_free_device().
	if (config.input_register_error)
		return config.input_register_error;
	/* every device reports sync events */
	set_bit(EV_SYN, dev->evbit);
	slot->state = INPUT_REGISTERED;
	return 0;
}

void input_unregister_device(struct input_dev *dev)
{
	struct input_slot *slot = input_slot_of(dev);

	record_call("input_unregister_device %s", input_name(dev));
	if (!slot || slot->state != INPUT_REGISTERED) {
		record_warning("input_unregister_device of a device that is "
			       "not registered");
		return;
	}
	/* the core frees a registered device when it goes */
	slot->state = INPUT_FREE;
}

/* Passes what a real input core passes to its handlers. */
static bool input_pass(struct input_dev *dev, unsigned int type,
		       unsigned int code, int value)
{
	if (type >= EV_CNT || !test_bit(type, dev->evbit))
		return false;

	switch (type) {
	case EV_KEY:
		if (code >= KEY_CNT || !test_bit(code, dev->keybit))
			return false;
		/* a key event that repeats the key's state is dropped */
		if (!!value == test_bit(code, dev->key))
			return false;
		if (value)
			set_bit(code, dev->key);
		else
			clear_bit(code, dev->key);
		dev->unsynced = true;
		return true;
	case EV_SYN:
		// A sync with nothing new since the last one is dropped: after an accepted press, the
		// first sync is delivered and a second is not.
		if (code != SYN_REPORT || !dev->unsynced)
			return false;
		dev->unsynced = false;
		return true;
	default:
		return false;
	}
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code,
		 int value)
{
	struct input_slot *slot = input_slot_of(dev);
	struct kstub_record *rec;
	bool pass = false;

	if (!slot || slot->state != INPUT_REGISTERED)
		record_warning("input_event on an unregistered device");
	else
		pass = input_pass(dev, type, code, value);

	// Refused events are recorded too, with delivered false. A warning, if there is one, lands
	// before its event.
	rec = new_record(KSTUB_EVENT);
	rec->type = type;
	rec->code = code;
	rec->value = value;
	rec->delivered = pass;
	snprintf(rec->text, sizeof(rec->text), "%u %u %d", type, code, value);
}

struct kstub_input_info kstub_input(void)
{
	struct kstub_input_info info;
	const struct input_dev *dev = NULL;
	int i;

	memset(&info, 0, sizeof(info));
	for (i = 0; i < KSTUB_MAX_INPUTS; i++)
		if (inputs[i].state == INPUT_REGISTERED)
			dev = &inputs[i].dev;
	if (!dev)
		return info;

	info.registered = true;
	info.name = dev->name;
	info.phys = dev->phys;
	info.bustype = dev->id.bustype;
	info.vendor = dev->id.vendor;
	info.product = dev->id.product;
	info.version = dev->id.version;
	info.evbit = dev->evbit[0];
	for (i = 0; i < KEY_CNT; i++)
		if (test_bit(i, dev->keybit))
			info.key_count++;
	info.has_key_power = test_bit(KEY_POWER, dev->keybit);
	return info;
}

int kstub_input_devices_alive(void)
{
	int i, alive = 0;

	for (i = 0; i < KSTUB_MAX_INPUTS; i++)
		if (inputs[i].state != INPUT_FREE)
			alive++;
	return alive;
}

/* driver core and sysfs */

int device_register(struct device *dev)
{
	const char *name = dev->init_name;

	record_call("device_register %s", name ? name : "(null)");
	if (device_reg.dev) {
		record_warning("device_register while a device is registered");
		return -EBUSY;
	}
	if (!name)
		return -EINVAL;
	// Every failing return comes before the first change, so a refused device keeps its init_name.
	if (config.device_register_error)
		return config.device_register_error;

	device_reg.dev = dev;
	snprintf(device_reg.name, sizeof(device_reg.name), "%s", name);
	/* only a device without parent, bus and class sits in /sys/devices */
	snprintf(device_reg.path, sizeof(device_reg.path), "%s/%s",
		 dev->parent || dev->bus || dev->class ?
		 "/sys/devices/(elsewhere)" : "/sys/devices", name);
	/* the name is taken over; the core forgets init_name once added */
	dev->init_name = NULL;
	return 0;
}

void device_unregister(struct device *dev)
{
	// Points into device_reg.name, so the slot may be cleared only at the end, after the last use
	// of name.
	const char *name = device_reg.dev == dev ? device_reg.name : "(null)";

	record_call("device_unregister %s", name);
	if (device_reg.dev != dev) {
		record_warning("device_unregister of a device that is not "
			       "registered");
		return;
	}
	/* the last reference goes with the registration */
	record_call("release %s", name);
	if (dev->release)
		dev->release(dev);
	else
		record_warning("Device '%s' does not have a release() function",
			       name);
	memset(&device_reg, 0, sizeof(device_reg));
}

const char *kstub_device_path(void)
{
	return device_reg.dev ? device_reg.path : NULL;
}

bool kstub_device_registered(void)
{
	return device_reg.dev != NULL;
}

// Builds the full path of each attribute and compares it whole. With a device path of
// /sys/devices/knob, a group named ctl and an attribute named level, it matches
// /sys/devices/knob/ctl/level. Both groups and attrs must end in NULL, or the walk runs on past
// them.
static struct device_attribute *find_attr(const char *path)
{
	const struct attribute_group *const *group;
	struct attribute **attr;
	char attr_path[256];

	if (!device_reg.dev || !device_reg.dev->groups)
		return NULL;
	for (group = device_reg.dev->groups; *group; group++) {
		for (attr = (*group)->attrs; *attr; attr++) {
			if ((*group)->name)
				snprintf(attr_path, sizeof(attr_path),
					 "%s/%s/%s", device_reg.path,
					 (*group)->name, (*attr)->name);
			else
				snprintf(attr_path, sizeof(attr_path), "%s/%s",
					 device_reg.path, (*attr)->name);
			if (!strcmp(attr_path, path))
				return container_of(*attr,
						    struct device_attribute,
						    attr);
		}
	}
	return NULL;
}

int kstub_attr_mode(const char *path)
{
	struct device_attribute *attr = find_attr(path);

	return attr ? attr->attr.mode : -1;
}

// Returns what show() returned, even when buf got less: with size 4 and a six-byte result, three
// bytes and a NUL are copied and 6 comes back. A negative result or a size of 0 leaves buf
// untouched.
long kstub_attr_read(const char *path, char *buf, size_t size)
{
	struct device_attribute *attr = find_attr(path);
	char page[KSTUB_PAGE_SIZE];
	ssize_t len;
	size_t copy;

	if (!attr)
		return -ENOENT;
	if (!attr->show)
		return -EINVAL;
	memset(page, 0, sizeof(page));
	len = attr->show(device_reg.dev, attr, page);
	if (len >= KSTUB_PAGE_SIZE)
		record_warning("show of %s ran past the page", path);
	if (len < 0 || size == 0)
		return len;
	copy = (size_t)len < size - 1 ? (size_t)len : size - 1;
	memcpy(buf, page, copy);
	buf[copy] = '\0';
	return len;
}

// text needs no terminator, since count bytes are copied and the NUL is added here. An oversized
// write is shortened first, and store() sees only the shortened count.
long kstub_attr_write(const char *path, const char *text, size_t count)
{
	struct device_attribute *attr = find_attr(path);
	char page[KSTUB_PAGE_SIZE];

	if (!attr)
		return -ENOENT;
	if (!attr->store)
		return -EINVAL;
	/* sysfs hands the store one NUL-terminated page */
	if (count > KSTUB_PAGE_SIZE - 1)
		count = KSTUB_PAGE_SIZE - 1;
	memcpy(page, text, count);
	page[count] = '\0';
	return attr->store(device_reg.dev, attr, page, count);
}
