// An LD_PRELOAD library that counts heap allocations of the process it is loaded into, so that a
// request's allocations can be measured from outside: malloc, calloc, realloc, the aligned forms
// (and so operator new, which calls malloc) each count one.
//
// On the signal SIGRTMIN+7 it writes "<allocations> <bytes>\n" (totals since start) to the file named
// by MALLOC_COUNT_FILE (default /tmp/malloc_count), replacing what it held. The counters are
// relaxed atomics; the handler uses only async-signal-safe calls.
//
// Build: cc -O2 -shared -fPIC -o count_malloc.so count_malloc.c -ldl   (bench/malloc/run.sh does it)
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_ulong allocations;
static atomic_ulong allocated_bytes;
static char path[256] = "/tmp/malloc_count";

static void Count(size_t bytes) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&allocated_bytes, bytes, memory_order_relaxed);
}

void* malloc(size_t n) { Count(n); return __libc_malloc(n); }
void* calloc(size_t n, size_t size) { Count(n * size); return __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { Count(n); return __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) { Count(n); return __libc_memalign(align, n); }
void* aligned_alloc(size_t align, size_t n) { Count(n); return __libc_memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  Count(n);
  void* p = __libc_memalign(align, n);
  if (p == NULL) return 12;  // ENOMEM
  *out = p;
  return 0;
}

// Decimal digits of `v` at the end of `buf`; returns where they start.
static char* Digits(char* end, unsigned long v) {
  do {
    *--end = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

static void Dump(int sig) {
  (void)sig;
  char text[64];
  char* end = text + sizeof(text);
  *--end = '\n';
  char* start = Digits(end, atomic_load_explicit(&allocated_bytes, memory_order_relaxed));
  *--start = ' ';
  start = Digits(start, atomic_load_explicit(&allocations, memory_order_relaxed));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, start, (size_t)(text + sizeof(text) - start));
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void Install(void) {
  const char* named = getenv("MALLOC_COUNT_FILE");
  if (named != NULL && strlen(named) < sizeof(path)) strcpy(path, named);
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = Dump;
  action.sa_flags = SA_RESTART;
  sigaction(SIGRTMIN + 7, &action, NULL);
}
