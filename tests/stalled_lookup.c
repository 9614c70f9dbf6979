/* A name lookup that the test holds: preloaded (LD_PRELOAD) into a process,
 * it stands in for the resolver for one made-up host name,
 * QVX_STALLED_NAME. While the file QVX_STALLED_WHILE exists, a lookup of that
 * name does not return (as with a resolver that answers nothing); otherwise,
 * and once the file is gone, the name is answered as the loopback address
 * 127.0.0.1. Every other lookup, and every numeric one (which only reads
 * the address), goes to the real resolver. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*lookup_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char* name = getenv("QVX_STALLED_NAME");
  /* A numeric lookup only reads the address: it never waits for a resolver. */
  const int numeric = hints != NULL && (hints->ai_flags & AI_NUMERICHOST);
  if (node != NULL && name != NULL && !numeric && strcmp(node, name) == 0) {
    const char* held = getenv("QVX_STALLED_WHILE");
    const struct timespec pause = {0, 10 * 1000 * 1000};
    while (held != NULL && access(held, F_OK) == 0) nanosleep(&pause, NULL);
    node = "127.0.0.1";
  }
  return real(node, service, hints, res);
}
