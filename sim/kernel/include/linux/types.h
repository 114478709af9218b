/* Host kernel layer: basic kernel types. */
#ifndef _VK_LINUX_TYPES_H
#define _VK_LINUX_TYPES_H

#include <stddef.h>
#include <linux/compiler.h>

/* Gives kernel code its short unsigned, signed, size, offset, mode and allocation-flag type names
   on top of host C types. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned long long u64;
typedef short s16;
typedef int s32;

typedef long ssize_t;
typedef long long loff_t;
typedef unsigned int fmode_t;
typedef unsigned int gfp_t;

#endif
