/* A name lookup that the test holds: preloaded (LD_PRELOAD) into a process,
 * it stands in for the resolver for one made-up host name,
 * QVX_STALLED_NAME. While the file QVX_STALLED_WHILE exists, a lookup of that
 * name does not return (as with a resolver that answers nothing); otherwise,
 * and once the file is gone, the name is answered, QVX_STALLED_DELAY seconds
 * (a decimal number; none when unset) after the lookup began, as a slow
 * resolver answers: with the numeric addresses of QVX_STALLED_AS, in that
 * order (separated by commas; the loopback address 127.0.0.1 when unset),
 * each with the port asked for or one of its own (127.0.0.2:7000). Each
 * answer adds a line to the file QVX_STALLED_LOG, when set. The variables are
 * read at each lookup: a process may change them as it goes. Every other
 * lookup, and every numeric one (which only reads the address), goes to the
 * real resolver. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*lookup_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The addresses of QVX_STALLED_AS, each looked up by the real resolver (they
 * are numeric: it only reads them), chained in order. The C library frees
 * such a chain entry by entry. */
static int answer(lookup_fn real, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  const char* as = getenv("QVX_STALLED_AS");
  char list[256];
  strncpy(list, as != NULL && *as != '\0' ? as : "127.0.0.1", sizeof list - 1);
  list[sizeof list - 1] = '\0';
  struct addrinfo* first = NULL;
  struct addrinfo** tail = &first;
  char* keep = NULL;
  for (char* address = strtok_r(list, ",", &keep); address != NULL; address = strtok_r(NULL, ",", &keep)) {
    struct addrinfo* found = NULL;
    char* port = strchr(address, ':');
    if (port != NULL) *port++ = '\0';
    int rc = real(address, port != NULL ? port : service, hints, &found);
    if (rc != 0) {
      if (first != NULL) freeaddrinfo(first);
      return rc;
    }
    *tail = found;
    while (*tail != NULL) tail = &(*tail)->ai_next;
  }
  *res = first;
  return first != NULL ? 0 : EAI_NONAME;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char* name = getenv("QVX_STALLED_NAME");
  /* A numeric lookup only reads the address: it never waits for a resolver. */
  const int numeric = hints != NULL && (hints->ai_flags & AI_NUMERICHOST);
  if (node != NULL && name != NULL && !numeric && strcmp(node, name) == 0) {
    const double began = seconds_now();
    const char* held = getenv("QVX_STALLED_WHILE");
    const char* delay = getenv("QVX_STALLED_DELAY");
    const double answered = began + (delay != NULL ? atof(delay) : 0.0);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    while ((held != NULL && access(held, F_OK) == 0) || seconds_now() < answered) nanosleep(&pause, NULL);
    const char* log = getenv("QVX_STALLED_LOG");
    if (log != NULL) {
      int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        (void)!write(fd, "answered\n", 9);
        close(fd);
      }
    }
    return answer(real, service, hints, res);
  }
  return real(node, service, hints, res);
}
