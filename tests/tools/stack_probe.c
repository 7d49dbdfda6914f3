/* Measuring aid, loaded with LD_PRELOAD into the daemon (natively or under
 * qemu-arm): how deep does each thread's stack really go?
 *
 * Every pthread_create gets a fresh stack of LW_STACK_PROBE_KIB KiB (default
 * 1024) below a guard page, which is never reused or released, so each page a
 * thread ever touched stays resident, also after the thread ended. On SIGUSR2
 * it writes one line per thread to LW_STACK_PROBE_OUT (default
 * stack-probe.txt):
 *
 *   <seq> <library of the start routine> <symbol or -> used=<bytes> size=<bytes>
 *
 * where used is the distance from the top of the stack down to the lowest
 * resident page (mincore), so it includes the thread's TLS and descriptor
 * that glibc keeps at the top, as the default stack size must.
 *
 * A thread that gives pages of its stack back (madvise) keeps them here: the
 * call is answered as done and the pages stay, so the deepest use is kept.
 *
 *   gcc -shared -fPIC -O2 -o stack_probe.so tests/tools/stack_probe.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define MAX_THREADS 4096

struct probe {
    char* low; /* lowest usable byte; the guard page lies below */
    size_t size;
    const void* fn;
    atomic_int ready;
};

static struct probe probes[MAX_THREADS];
static atomic_int created;
static atomic_int unmeasured;
static size_t stack_size = 1024 * 1024;
static const char* out_path = "stack-probe.txt";
static unsigned char residency[(64u << 20) / 4096];

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static size_t used_bytes(const struct probe* p, size_t page)
{
    size_t pages = p->size / page;
    if (pages > sizeof residency || mincore(p->low, p->size, residency) != 0) return 0;
    for (size_t i = 0; i < pages; ++i)
        if (residency[i] & 1) return p->size - i * page;
    return 0;
}

static void report(int sig)
{
    (void)sig;
    int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    int n = atomic_load(&created);
    if (n > MAX_THREADS) n = MAX_THREADS;
    char line[512];
    for (int i = 0; i < n; ++i) {
        const struct probe* p = &probes[i];
        if (!atomic_load(&p->ready)) continue;
        Dl_info info;
        const char* lib = "?";
        const char* sym = "-";
        if (dladdr(p->fn, &info)) {
            if (info.dli_fname) lib = strrchr(info.dli_fname, '/') ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
            if (info.dli_sname) sym = info.dli_sname;
        }
        int len = snprintf(line, sizeof line, "%d %s %s used=%zu size=%zu\n", i, lib, sym, used_bytes(p, page),
                           p->size);
        if (len > 0 && write(fd, line, (size_t)len) < 0) break;
    }
    int len = snprintf(line, sizeof line, "unmeasured=%d\n", atomic_load(&unmeasured));
    if (len > 0 && write(fd, line, (size_t)len) < 0) {
        /* nothing more to say */
    }
    close(fd);
}

__attribute__((constructor)) static void setup(void)
{
    const char* kib = getenv("LW_STACK_PROBE_KIB");
    if (kib && atol(kib) > 0) stack_size = (size_t)atol(kib) * 1024;
    if (stack_size > (64u << 20)) stack_size = 64u << 20;
    const char* out = getenv("LW_STACK_PROBE_OUT");
    if (out && *out) out_path = out;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, NULL);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg)
{
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    int i = atomic_fetch_add(&created, 1);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char* mem = i < MAX_THREADS ? mmap(NULL, stack_size + page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0)
                                : MAP_FAILED;
    if (mem == MAP_FAILED) {
        atomic_fetch_add(&unmeasured, 1);
        return real(thread, attr, fn, arg);
    }
    /* An overflow must fault, not scribble over a neighbour. */
    mprotect(mem, page, PROT_NONE);
    pthread_attr_t own;
    pthread_attr_init(&own);
    int detach = PTHREAD_CREATE_JOINABLE;
    if (attr && pthread_attr_getdetachstate(attr, &detach) == 0) pthread_attr_setdetachstate(&own, detach);
    pthread_attr_setstack(&own, mem + page, stack_size);
    probes[i].low = mem + page;
    probes[i].size = stack_size;
    probes[i].fn = (const void*)fn;
    atomic_store(&probes[i].ready, 1);
    int rc = real(thread, &own, fn, arg);
    pthread_attr_destroy(&own);
    if (rc != 0) atomic_store(&probes[i].ready, 0);
    return rc;
}

/* Pages of a probed stack are kept (see above); any other range is the real call's. */
int madvise(void* addr, size_t len, int advice)
{
    static int (*real)(void*, size_t, int);
    if (!real) real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "madvise");
    const char* a = addr;
    int n = atomic_load(&created);
    if (n > MAX_THREADS) n = MAX_THREADS;
    for (int i = 0; i < n; ++i) {
        const struct probe* p = &probes[i];
        if (atomic_load(&p->ready) && a >= p->low && a + len <= p->low + p->size) return 0;
    }
    return real(addr, len, advice);
}
