/* Host kernel layer: compiler annotations.
 *
 * Under sparse (__CHECKER__) __user means what it means to the kernel's own
 * checker: a __user pointer may not be dereferenced or mixed with a kernel
 * pointer.  For the compiler it is empty.
 */
#ifndef _VK_LINUX_COMPILER_H
#define _VK_LINUX_COMPILER_H

#ifdef __CHECKER__
# define __user		__attribute__((noderef, address_space(1)))
#else
# define __user
#endif

#define __must_check __attribute__((warn_unused_result))
#define __maybe_unused __attribute__((unused))
#define __always_unused __attribute__((unused))

#endif
