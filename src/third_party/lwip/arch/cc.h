/* Compiler and platform glue for lwIP: standard C types, byte order from the
 * compiler, diagnostics on stderr. */
#ifndef BRIM_LWIP_ARCH_CC_H
#define BRIM_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_NO_LIMITS_H 0
#define LWIP_NO_CTYPE_H 0


#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
/* A failed assertion means the stack's state is broken; going on would
 * corrupt memory. */
#define LWIP_PLATFORM_ASSERT(x)                                                 \
  do {                                                                          \
    fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                    \
  } while (0)

#endif
