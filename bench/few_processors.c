/* few_processors - makes a program see a machine of BENCH_PROCESSORS
 * processors (1 when unset): loaded with LD_PRELOAD, it answers the C
 * library's get_nprocs() and get_nprocs_conf(), from which the C++
 * library's hardware_concurrency() counts. bench/run times the pinned runs
 * with it, so that a run pinned to two cores of a large machine sizes its
 * threads as on a machine of two cores. */
#include <stdlib.h>

static int processors(void) {
  const char* text = getenv("BENCH_PROCESSORS");
  const int count = text ? atoi(text) : 1;
  return count > 0 ? count : 1;
}

int get_nprocs(void) { return processors(); }
int get_nprocs_conf(void) { return processors(); }
