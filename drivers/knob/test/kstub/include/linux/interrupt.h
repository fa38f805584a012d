/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_INTERRUPT_H
#define KSTUB_LINUX_INTERRUPT_H

#include <linux/types.h>

/* Holds the handler types, trigger flags and request calls for interrupts; a handler gets back the
   dev_id given at request time, and free_irq() needs that same pointer. */
typedef enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
} irqreturn_t;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQF_TRIGGER_RISING	0x00000001
#define IRQF_TRIGGER_FALLING	0x00000002
#define IRQF_NO_SUSPEND		0x00004000

int request_threaded_irq(unsigned int irq, irq_handler_t handler,
			 irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);

static inline int request_irq(unsigned int irq, irq_handler_t handler,
			      unsigned long flags, const char *name,
			      void *dev_id)
{
	/* A NULL handler is refused here, since no thread function stands in for it. */
	return request_threaded_irq(irq, handler, NULL, flags, name, dev_id);
}

#endif
