/*
 * Caps the glibc malloc arenas at two, where mallopt supports it.
 */
#include "sys/memory.h"

#include <malloc.h>

namespace portfwd {

void limit_heap_arenas() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace portfwd
