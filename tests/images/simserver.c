/* Stand-in simulator for the container tests: prints what its container
 * environment tells it, checks that the historian broker it was given answers
 * on TCP, then serves port 1337 (or $PORT): every connection gets one line
 * "sim <SIM_ID>" and is closed. SIGTERM ends it at once. */
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void on_term(int sig) { (void)sig; _exit(0); }

static const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

/* "scheme://user:pass@host:port" -> host and port; 0 when it is no address. */
static int split_address(const char *moniker, char *host, size_t hsize, char *port, size_t psize) {
  const char *p = strstr(moniker, "://");
  p = p ? p + 3 : moniker;
  const char *at = strrchr(p, '@');
  if (at) p = at + 1;
  const char *colon = strrchr(p, ':');
  if (!colon || colon == p || (size_t)(colon - p) >= hsize || strlen(colon + 1) >= psize || !colon[1]) return 0;
  memcpy(host, p, colon - p);
  host[colon - p] = 0;
  strcpy(port, colon + 1);
  return 1;
}

static void check_broker(const char *moniker) {
  char host[256], port[32];
  if (!split_address(moniker, host, sizeof host, port, sizeof port)) {
    printf("broker: no address\n");
    return;
  }
  struct addrinfo hints = {0}, *res = NULL;
  hints.ai_socktype = SOCK_STREAM;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (getaddrinfo(host, port, &hints, &res) == 0) {
      int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
      int ok = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
      if (fd >= 0) close(fd);
      freeaddrinfo(res);
      if (ok) {
        printf("broker: reachable at %s:%s\n", host, port);
        return;
      }
    }
    usleep(250000);
  }
  printf("broker: unreachable at %s:%s\n", host, port);
}

int main(void) {
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  setvbuf(stdout, NULL, _IONBF, 0);
  const char *sim_id = env_or("SIM_ID", "sim-unknown");
  printf("SIM_ID=%s\n", sim_id);
  printf("IS_HISTORIAN_ENABLED=%s\n", env_or("IS_HISTORIAN_ENABLED", ""));
  const char *moniker = getenv("HISTORIAN_MONIKER_MQTT");
  printf("HISTORIAN_MONIKER_MQTT=%s\n", moniker ? moniker : "<unset>");
  if (moniker) check_broker(moniker);

  int port = atoi(env_or("PORT", "1337"));
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(srv, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(srv, 16) != 0) {
    perror("listen");
    return 1;
  }
  printf("serving on port %d\n", port);
  char line[512];
  for (;;) {
    int c = accept(srv, NULL, NULL);
    if (c < 0) continue;
    int n = snprintf(line, sizeof line, "sim %s\n", sim_id);
    if (write(c, line, (size_t)n) < 0) perror("write");
    close(c);
  }
}
