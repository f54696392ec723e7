/* Preloaded into a benchmark and every program it starts (LD_PRELOAD is inherited): each sees FAKE_NPROCS
   processors (2 when unset), as on a machine of that size. get_nprocs() and sysconf() read the machine's online
   processors and ignore the affinity mask, so binding a run with taskset alone does not make a small machine.
   Use it with taskset on as many cores (scripts/bench.sh --cores N does both). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

static int fake(void) {
    const char *s = getenv("FAKE_NPROCS");
    const int n = s ? atoi(s) : 2;
    return n > 0 ? n : 1;
}

int get_nprocs(void) { return fake(); }
int get_nprocs_conf(void) { return fake(); }

long sysconf(int name) {
    static long (*real)(int) = 0;
    if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return fake();
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "sysconf");
    return real(name);
}
