/* SPDX-License-Identifier: GPL-2.0-only */
#ifndef KSTUB_LINUX_BITOPS_H
#define KSTUB_LINUX_BITOPS_H

/* Bitmap helpers over arrays of unsigned long, using plain read-modify-write with no atomicity. */
#define BITS_PER_LONG		(8 * (int)sizeof(long))
#define BIT_MASK(nr)		(1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr)		((nr) / BITS_PER_LONG)
/* Rounds up: with 64-bit longs, 768 bits take 12 longs and 32 bits still take one. */
#define BITS_TO_LONGS(nr)	(((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)

static inline void set_bit(unsigned int nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void clear_bit(unsigned int nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline int test_bit(unsigned int nr, const volatile unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
}

#endif
