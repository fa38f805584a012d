// SPDX-License-Identifier: GPL-2.0-only
/*
 * The guest side of the real-kernel test of tarvi_knob: the whole user
 * space (/init) of a throwaway virtual machine.
 *
 * It loads evdev, then for each board variant the test board module and
 * tarvi_knob, drives the switch line through the board's debugfs file and
 * checks what the driver shows: the attribute, the input device and its
 * events, the kernel log, the interrupt and the claim on the GPIO line,
 * and that unloading leaves nothing behind. Each check prints one line
 * "KNOB PASS <name>" or "KNOB FAIL <name>: <why>" on the console; the last
 * line is "KNOB END <n> passed, <m> failed". Then the machine powers off.
 *
 * Built with KNOB_SYSLOG for 3.4 kernels, whose /dev/kmsg cannot be read:
 * the log is then read (and cleared) through syslog(2). evdev is loaded
 * when the initramfs has it as a module.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MODULE_DIR	"/modules"
#define ATTR		"/sys/devices/knob/power_switch"
#define DEBUG_MASK	"/sys/module/tarvi_knob/parameters/debug_mask"
#define BOARD_LINE	"/sys/kernel/debug/knob_board/line"
#define GPIO_DEBUG	"/sys/kernel/debug/gpio"
#define IRQ_NAME	"power switch irq"
#define MUL_SEL		6	/* what the board puts in its item */

#define MAX_LOG		128

static int passed, failed;
static const char *variant = "";
#ifndef KNOB_SYSLOG
static int kmsg = -1;
#endif

/* Kernel-log records since the last log_mark(), as text. */
static char log_text[MAX_LOG][256];
static int log_count;

static void result(bool ok, const char *name, const char *fmt, ...)
{
	char why[512] = "";
	va_list ap;

	if (fmt) {
		va_start(ap, fmt);
		vsnprintf(why, sizeof(why), fmt, ap);
		va_end(ap);
	}
	if (ok) {
		passed++;
		printf("KNOB PASS %s: %s\n", variant, name);
	} else {
		failed++;
		printf("KNOB FAIL %s: %s: %s\n", variant, name, why);
	}
	fflush(stdout);
}

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;

	buf[0] = '\0';
	if (fd < 0)
		return -errno;
	while ((size_t)total < size - 1) {
		n = read(fd, buf + total, size - 1 - total);
		if (n < 0) {
			n = -errno;
			close(fd);
			return n;
		}
		if (n == 0)
			break;
		total += n;
	}
	buf[total] = '\0';
	close(fd);
	return total;
}

/* Returns write()'s result, or -errno. */
static long write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	long n;

	if (fd < 0)
		return -errno;
	n = write(fd, text, strlen(text));
	if (n < 0)
		n = -errno;
	close(fd);
	return n;
}

static bool exists(const char *path)
{
	struct stat st;

	return stat(path, &st) == 0;
}

static bool file_has(const char *path, const char *needle)
{
	static char buf[65536];

	return read_file(path, buf, sizeof(buf)) >= 0 && strstr(buf, needle);
}

/* kernel log */

/*
 * Every record read is also searched for warnings, oopses and complaints
 * about the device; check_log_clean() reports the first one since the
 * last check.
 */
static const char *const complaints[] = {
	"WARNING", "Oops", "BUG", "Call trace", "Call Trace", "cut here",
	"release()", "kobject", "refcount", "invalid GPIO", "already-free",
	"Tainted:", "unknown relocation", "Unknown symbol",
	"disagrees about version", "no symbol version", "still in use",
	"Unable to handle",
};
static char complaint[512];
static bool complaint_open;	/* the next record completes the complaint */

static void log_collect(void);

/* Later checks of the log see only what comes after this. */
static void log_mark(void)
{
	log_collect();
	log_count = 0;
}

static void log_record(const char *text)
{
	size_t used = strlen(complaint);
	unsigned int b;

	if (complaint_open) {
		/* "cut here" and the like say little: add the next line */
		snprintf(complaint + used, sizeof(complaint) - used, " | %s",
			 text);
		complaint_open = false;
	}
	for (b = 0; b < sizeof(complaints) / sizeof(complaints[0]); b++)
		if (!complaint[0] && strstr(text, complaints[b])) {
			snprintf(complaint, sizeof(complaint), "%s", text);
			complaint_open = true;
		}
	if (log_count < MAX_LOG)
		snprintf(log_text[log_count++], sizeof(log_text[0]), "%s",
			 text);
}

#ifdef KNOB_SYSLOG
#define SYSLOG_READ_CLEAR	4
#define SYSLOG_CLEAR		5

/* Reads the lines written since the last read, "<level>[time] text". */
static void log_collect(void)
{
	static char buf[1 << 17];
	char *line, *next, *text;
	int n = klogctl(SYSLOG_READ_CLEAR, buf, sizeof(buf) - 1);

	if (n <= 0)
		return;
	buf[n] = '\0';
	for (line = buf; *line; line = next) {
		next = strchr(line, '\n');
		if (next)
			*next++ = '\0';
		else
			next = line + strlen(line);
		text = line;
		if (*text == '<' && strchr(text, '>'))
			text = strchr(text, '>') + 1;
		if (*text == '[' && strstr(text, "] "))
			text = strstr(text, "] ") + 2;
		log_record(text);
	}
}
#else
/* Reads the records written since the last read. */
static void log_collect(void)
{
	char rec[1024];
	ssize_t n;
	char *text, *end;

	for (;;) {
		n = read(kmsg, rec, sizeof(rec) - 1);
		if (n < 0 && errno == EPIPE)
			continue;	/* overwritten records: skip them */
		if (n <= 0)
			break;
		rec[n] = '\0';
		text = strchr(rec, ';');
		if (!text)
			continue;
		text++;
		end = strchr(text, '\n');
		if (end)
			*end = '\0';
		log_record(text);
	}
}
#endif

/* The driver's own lines, in order; other kernel lines are left out. */
static void driver_lines(char *out, size_t size)
{
	static const char *const prefixes[] = {
		"tarvitb_init", "tarvi_knob_init", "###tarvi-knob###",
		"get power_switch", "gpio num", "gpio mul_sel",
		"power_irq_service",
	};
	size_t used = 0;
	int i;
	unsigned int p;

	out[0] = '\0';
	for (i = 0; i < log_count; i++)
		for (p = 0; p < sizeof(prefixes) / sizeof(prefixes[0]); p++)
			if (!strncmp(log_text[i], prefixes[p],
				     strlen(prefixes[p]))) {
				used += snprintf(out + used, size - used,
						 "[%s]", log_text[i]);
				if (used >= size)
					return;
				break;
			}
}

static void check_log(const char *name, const char *expected)
{
	char got[2048];

	log_collect();
	driver_lines(got, sizeof(got));
	result(!strcmp(got, expected), name, "log %s, expected %s", got,
	       expected);
}

/* No warning, oops or complaint about the device since the last check. */
static void check_log_clean(const char *name)
{
	log_collect();
	result(!complaint[0], name, "kernel log: %s", complaint);
	complaint[0] = '\0';
	complaint_open = false;
}

/* modules */

/* Through init_module, which every kernel has (3.4 lacks finit_module). */
static int load_module(const char *file, const char *params)
{
	static char image[1 << 20];
	char path[128];
	int n, ret;

	snprintf(path, sizeof(path), MODULE_DIR "/%s", file);
	n = read_file(path, image, sizeof(image));
	if (n < 0)
		return n;
	if ((size_t)n == sizeof(image) - 1)
		return -EFBIG;	/* it may not have been read whole */
	ret = syscall(SYS_init_module, image, (unsigned long)n, params) ?
	      -errno : 0;
	return ret;
}

static int unload_module(const char *name)
{
	return syscall(SYS_delete_module, name, O_NONBLOCK) ? -errno : 0;
}

/* the board */

static int board_gpio(void)
{
	char buf[64];

	if (read_file(BOARD_LINE, buf, sizeof(buf)) < 0)
		return -1;
	return atoi(buf);
}

static void set_line(const char *what)
{
	long n = write_file(BOARD_LINE, what);

	if (n != (long)strlen(what))
		result(false, "board line", "writing %s gave %ld", what, n);
}

/*
 * The label of GPIO gpio in debugfs, "" when it is not requested: the
 * line shows "(name|label)" on 6.1, "(label)" on 3.4.
 */
static void gpio_label(int gpio, char *label, size_t size)
{
	static char buf[65536];
	char key[32], *line, *open_paren, *bar, *close_paren, *eol;

	label[0] = '\0';
	if (read_file(GPIO_DEBUG, buf, sizeof(buf)) < 0)
		return;
	snprintf(key, sizeof(key), "gpio-%d ", gpio);
	line = strstr(buf, key);
	if (!line)
		return;
	eol = strchr(line, '\n');
	open_paren = strchr(line, '(');
	if (!open_paren || (eol && open_paren > eol))
		return;
	bar = strchr(open_paren, '|');
	if (!bar || (eol && bar > eol))
		bar = open_paren;
	close_paren = strchr(bar, ')');
	if (!close_paren)
		return;
	while (close_paren > bar + 1 && close_paren[-1] == ' ')
		close_paren--;
	snprintf(label, size, "%.*s", (int)(close_paren - bar - 1), bar + 1);
}

static void check_gpio_label(const char *name, int gpio, const char *want)
{
	char label[64];

	gpio_label(gpio, label, sizeof(label));
	result(!strcmp(label, want), name, "GPIO %d is claimed by \"%s\", "
	       "expected \"%s\"", gpio, label, want);
}

/* the input device */

/* Number N of /dev/input/eventN of the device named name, or -1. */
static int event_number(const char *name)
{
	static char buf[65536];
	char key[128], *block, *handlers, *event;

	if (read_file("/proc/bus/input/devices", buf, sizeof(buf)) < 0)
		return -1;
	snprintf(key, sizeof(key), "N: Name=\"%s\"", name);
	block = strstr(buf, key);
	if (!block)
		return -1;
	handlers = strstr(block, "H: Handlers=");
	if (!handlers)
		return -1;
	event = strstr(handlers, "event");
	if (!event || strchr(handlers, '\n') < event)
		return -1;
	return atoi(event + 5);
}

static int open_events(void)
{
	char path[64];
	int n = event_number("tarvi-knob");

	if (n < 0)
		return -1;
	snprintf(path, sizeof(path), "/dev/input/event%d", n);
	return open(path, O_RDONLY | O_NONBLOCK);
}

/* Events queued on fd, as "[type code value]..." */
static void drain_events(int fd, char *out, size_t size)
{
	struct input_event ev;
	size_t used = 0;

	out[0] = '\0';
	while (read(fd, &ev, sizeof(ev)) == (ssize_t)sizeof(ev))
		if (used < size)
			used += snprintf(out + used, size - used, "[%u %u %d]",
					 ev.type, ev.code, ev.value);
}

static void check_events(const char *name, int fd, const char *expected)
{
	char got[512];

	drain_events(fd, got, sizeof(got));
	result(!strcmp(got, expected), name, "events %s, expected %s", got,
	       expected);
}

static void check_attr(const char *name, const char *expected)
{
	char buf[64];
	int n = read_file(ATTR, buf, sizeof(buf));

	if (n < 0)
		result(false, name, "reading " ATTR ": %s", strerror(-n));
	else
		result(!strcmp(buf, expected), name, "read \"%s\", expected "
		       "\"%s\"", buf, expected);
}

static bool test_bit_of(const unsigned char *bits, unsigned int bit)
{
	return bits[bit / 8] & (1u << (bit % 8));
}

static void check_identity(int fd, bool pressed)
{
	struct input_id id;
	char name[64] = "", phys[64] = "";
	unsigned char evbits[EV_MAX / 8 + 1] = { 0 };
	unsigned char keys[KEY_MAX / 8 + 1] = { 0 };
	unsigned int i, count = 0;

	ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name);
	ioctl(fd, EVIOCGPHYS(sizeof(phys) - 1), phys);
	memset(&id, 0, sizeof(id));
	ioctl(fd, EVIOCGID, &id);
	result(!strcmp(name, "tarvi-knob") && !strcmp(phys, "tarvitb/input0") &&
	       id.bustype == BUS_HOST && id.vendor == 1 && id.product == 1 &&
	       id.version == 0x0100, "input identity",
	       "name %s phys %s id %x:%x:%x:%x", name, phys, id.bustype,
	       id.vendor, id.product, id.version);

	ioctl(fd, EVIOCGBIT(0, sizeof(evbits)), evbits);
	for (i = 0; i <= EV_MAX; i++)
		count += test_bit_of(evbits, i);
	result(count == 2 && test_bit_of(evbits, EV_SYN) &&
	       test_bit_of(evbits, EV_KEY), "event types are EV_SYN and EV_KEY",
	       "%u types, first byte 0x%02x", count, evbits[0]);

	memset(keys, 0, sizeof(keys));
	ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys);
	for (count = 0, i = 0; i <= KEY_MAX; i++)
		count += test_bit_of(keys, i);
	result(count == 1 && test_bit_of(keys, KEY_POWER), "only KEY_POWER",
	       "%u keys", count);

	/* the report at load left the key in the switch's state */
	memset(keys, 0, sizeof(keys));
	ioctl(fd, EVIOCGKEY(sizeof(keys)), keys);
	result(test_bit_of(keys, KEY_POWER) == pressed, "key state at load",
	       "KEY_POWER is %s after the load",
	       test_bit_of(keys, KEY_POWER) ? "pressed" : "released");
}

/* one load and unload of tarvi_knob */

struct variant {
	const char *name;
	const char *board_params;
	bool has_item;		/* the board names a line */
	bool no_chip;		/* ... that no chip serves */
	bool irq;		/* its interrupt can be requested */
	bool exported;		/* the line is exported through sysfs */
	const char *other_owner;	/* label of a claim before the load */
	bool device_taken;	/* /sys/devices/knob is the board's */
};

/* The switch is read from the item's line (else it reads as off). */
static bool reads_line(const struct variant *v)
{
	return v->has_item && !v->no_chip;
}

static bool log_has(const char *needle)
{
	int i;

	log_collect();
	for (i = 0; i < log_count; i++)
		if (strstr(log_text[i], needle))
			return true;
	return false;
}

/*
 * With the device name taken, the driver core refuses the driver's device
 * and says so, with a stack dump: that complaint is the expected one.
 */
static void check_device_refused(const char *name)
{
	result(log_has("cannot create duplicate filename '/devices/knob'"),
	       name, "the driver core did not refuse the device");
	complaint[0] = '\0';
	complaint_open = false;
}

static void check_attr_absent(const char *name)
{
	char buf[64];
	int n = read_file(ATTR, buf, sizeof(buf));

	result(n == -ENOENT, name, "reading " ATTR " gave %d", n);
}

static void check_gone(int gpio, const struct variant *v)
{
	result(!exists(ATTR), "attribute gone", NULL);
	result(exists("/sys/devices/knob") == v->device_taken,
	       "driver's device gone", "/sys/devices/knob %s",
	       v->device_taken ? "is gone" : "is still there");
	result(!exists("/sys/module/tarvi_knob"), "module gone", NULL);
	result(event_number("tarvi-knob") < 0, "input device gone", NULL);
	result(!file_has("/proc/interrupts", IRQ_NAME), "interrupt gone",
	       NULL);
	if (v->has_item)
		check_gpio_label("claim after unload", gpio,
				 v->other_owner ? v->other_owner : "");
}

static void unload_knob(int gpio, const struct variant *v)
{
	int ret = unload_module("tarvi_knob");

	result(ret == 0, "unload", "delete_module: %s", strerror(-ret));
	check_gone(gpio, v);
	check_log_clean("kernel log clean");
}

/* The first load of a variant, with everything checked. */
static void full_cycle(const struct variant *v, int gpio)
{
	char expected[512], buf[64];
	int ret, fd;
	long n;

	set_line("0");		/* switch on: the first report is a press */

	log_mark();
	ret = load_module("tarvi_knob.ko", "");
	result(ret == 0, "load", "init_module: %s", strerror(-ret));
	if (ret)
		return;

	if (v->has_item)
		snprintf(expected, sizeof(expected),
			 "[tarvitb_init ][gpio num = %d][gpio mul_sel = %d]",
			 gpio, MUL_SEL);
	else
		snprintf(expected, sizeof(expected),
			 "[tarvitb_init ][get power_switch gpio failed]");
	if (v->device_taken)
		strcat(expected, "[tarvi_knob_init register knob driver as "
		       "misc device error]");
	check_log("load log", expected);

	if (v->device_taken) {
		check_device_refused("device refused");
		check_attr_absent("no attribute");
	} else {
		/* without a line the switch reads as off */
		check_attr("attribute with the line low",
			   reads_line(v) ? "1\n" : "0\n");
	}
	result(file_has("/proc/interrupts", IRQ_NAME) == v->irq,
	       "interrupt held", "/proc/interrupts %s \"" IRQ_NAME "\"",
	       v->irq ? "lacks" : "has");
	if (v->has_item)
		check_gpio_label("claim while loaded", gpio,
				 v->other_owner ? v->other_owner :
				 v->no_chip ? "" : "power_switch");

	fd = open_events();
	result(fd >= 0, "input device", "no event device for tarvi-knob");
	if (fd < 0)
		goto out;
	check_identity(fd, reads_line(v));

	/* every edge the interrupt sees: a log line, a key event, a sync */
	log_mark();
	set_line("1");
	check_log("edge up log", v->irq ? "[power_irq_service power_switch:0]" :
		  "");
	check_events("edge up events", fd, v->irq ? "[1 116 0][0 0 0]" : "");
	if (v->has_item && !v->device_taken)
		check_attr("attribute with the line high", "0\n");

	log_mark();
	set_line("0");
	check_log("edge down log", v->irq ?
		  "[power_irq_service power_switch:1]" : "");
	check_events("edge down events", fd, v->irq ? "[1 116 1][0 0 0]" : "");

	/* an interrupt at the same level: logged, but no key event */
	log_mark();
	set_line("b");
	check_log("bounce log", v->irq ? "[power_irq_service power_switch:1]" :
		  "");
	check_events("bounce events", fd, "");

	if (v->device_taken)
		goto out;

	/* the attribute logs only with debug_mask bit 0 */
	log_mark();
	check_attr("attribute read", reads_line(v) ? "1\n" : "0\n");
	check_log("attribute read without debug", "");
	n = write_file(DEBUG_MASK, "1\n");
	result(n == 2, "debug_mask set", "write gave %ld", n);
	log_mark();
	check_attr("attribute read with debug", reads_line(v) ? "1\n" : "0\n");
	check_log("attribute read with debug log", reads_line(v) ?
		  "[###tarvi-knob###<7>power_on = 1 ]" :
		  "[###tarvi-knob###<7>power_on = 0 ]");
	read_file(DEBUG_MASK, buf, sizeof(buf));
	result(!strcmp(buf, "1\n"), "debug_mask reads back", "\"%s\"", buf);
	write_file(DEBUG_MASK, "0\n");

	/* a write is taken whole and changes nothing */
	log_mark();
	n = write_file(ATTR, "0\n");
	result(n == 2, "attribute write taken whole", "write gave %ld", n);
	n = write_file(ATTR, "power off\n");
	result(n == 10, "attribute text write taken whole", "write gave %ld",
	       n);
	check_events("attribute write events", fd, "");
	check_log("attribute write log", "");
	check_attr("attribute after write", reads_line(v) ? "1\n" : "0\n");

out:
	unload_knob(gpio, v);
	if (fd >= 0)
		close(fd);
}

/* A second load: the static device registers again and goes cleanly. */
static void second_cycle(const struct variant *v, int gpio)
{
	int ret;

	log_mark();
	ret = load_module("tarvi_knob.ko", "debug_mask=1");
	result(ret == 0, "second load", "init_module: %s", strerror(-ret));
	if (ret)
		return;
	if (v->device_taken) {
		check_device_refused("second load device refused");
		check_attr_absent("second load no attribute");
	} else {
		check_attr("second load attribute",
			   reads_line(v) ? "1\n" : "0\n");
		/* debug_mask given at load */
		result(log_has(reads_line(v) ?
			       "###tarvi-knob###<7>power_on = 1 " :
			       "###tarvi-knob###<7>power_on = 0 "),
		       "second load debug line", "no power_on line");
	}
	result(event_number("tarvi-knob") >= 0, "second load input device",
	       NULL);
	unload_knob(gpio, v);
}

static void run_variant(const struct variant *v)
{
	char path[64], text[16];
	int ret, gpio;
	long n;

	variant = v->name;
	log_mark();
	ret = load_module("knob_board.ko", v->board_params);
	result(ret == 0, "board load", "init_module: %s", strerror(-ret));
	if (ret) {
		check_log_clean("board load log clean");
		return;
	}
	gpio = board_gpio();

	if (v->exported) {
		snprintf(text, sizeof(text), "%d", gpio);
		n = write_file("/sys/class/gpio/export", text);
		result(n == (long)strlen(text), "export", "write gave %ld", n);
	}
	if (v->other_owner)
		check_gpio_label("claim before load", gpio, v->other_owner);

	full_cycle(v, gpio);
	second_cycle(v, gpio);

	if (v->exported) {
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d", gpio);
		result(exists(path), "export kept", "%s is gone", path);
		n = write_file("/sys/class/gpio/unexport", text);
		result(n == (long)strlen(text), "unexport", "write gave %ld",
		       n);
	}

	set_line("1");
	ret = unload_module("knob_board");
	result(ret == 0, "board unload", "delete_module: %s", strerror(-ret));
	check_log_clean("board log clean");
}

static const struct variant variants[] = {
	{ .name = "switch", .board_params = "item=switch", .has_item = true,
	  .irq = true },
	{ .name = "no-item", .board_params = "item=none" },
	{ .name = "no-irq", .board_params = "item=noirq", .has_item = true },
	/* loaded as without an item, but with the item's words printed */
	{ .name = "no-chip", .board_params = "item=nochip", .has_item = true,
	  .no_chip = true },
	{ .name = "exported", .board_params = "item=switch", .has_item = true,
	  .irq = true, .exported = true, .other_owner = "sysfs" },
	{ .name = "board-claim", .board_params = "item=switch claim=1",
	  .has_item = true, .irq = true, .other_owner = "board-claim" },
	{ .name = "device-taken", .board_params = "item=switch taken=1",
	  .has_item = true, .irq = true, .device_taken = true },
};

static void setup(void)
{
	int ret;

	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);

#ifndef KNOB_SYSLOG
	kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	if (kmsg < 0)
		result(false, "setup", "/dev/kmsg: %s", strerror(errno));
#endif

	variant = "setup";
	if (exists(MODULE_DIR "/evdev.ko")) {
		ret = load_module("evdev.ko", "");
		result(ret == 0, "evdev", "init_module: %s", strerror(-ret));
	}
	/* what the boot logged is not the test's */
#ifdef KNOB_SYSLOG
	klogctl(SYSLOG_CLEAR, NULL, 0);
#else
	lseek(kmsg, 0, SEEK_END);
#endif
	log_mark();
}

int main(void)
{
	unsigned int i;

	setvbuf(stdout, NULL, _IOLBF, 0);
	setup();
	printf("KNOB ARCH input_event is %zu bytes\n",
	       sizeof(struct input_event));
	for (i = 0; i < sizeof(variants) / sizeof(variants[0]); i++)
		run_variant(&variants[i]);
	printf("KNOB END %d passed, %d failed\n", passed, failed);
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
