/* The floor for a whole-process check, in C with libc only (no C++ runtime to load): connects to
 * HOST:110, reads the greeting, sends USER, PASS, STAT, QUIT in lock-step and prints the STAT
 * reply. A dotted address is used as it stands; a host name is looked up with getaddrinfo and
 * its addresses are tried in order. Nothing else: no settings file, no time-outs, no transcript.
 *
 *   pop3-floor-client HOST USER PASSWORD
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[4096];
static size_t have;

/* One reply line into line (without its line break); 0 when the stream ends first. */
static int read_line(int fd, char* line, size_t size) {
  for (;;) {
    char* lf = memchr(buffer, '\n', have);
    if (lf != NULL) {
      size_t len = (size_t)(lf - buffer);
      size_t keep = len > 0 && buffer[len - 1] == '\r' ? len - 1 : len;
      if (keep >= size) keep = size - 1;
      memcpy(line, buffer, keep);
      line[keep] = '\0';
      have -= len + 1;
      memmove(buffer, lf + 1, have);
      return 1;
    }
    if (have == sizeof buffer) return 0; /* no line end in 4 KB: not a POP3 reply */
    ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
    if (n <= 0) return 0;
    have += (size_t)n;
  }
}

static int send_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, text, size, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    text += n;
    size -= (size_t)n;
  }
  return 1;
}

/* Sends "VERB ARG\r\n" (nothing when verb is NULL: the greeting) and reads a "+" reply. */
static int step(int fd, const char* verb, const char* arg, char* reply, size_t size) {
  if (verb != NULL) {
    char command[1024];
    int n = snprintf(command, sizeof command, arg != NULL ? "%s %s\r\n" : "%s\r\n", verb, arg);
    if (n < 0 || (size_t)n >= sizeof command || !send_all(fd, command, (size_t)n)) return 0;
  }
  return read_line(fd, reply, size) && reply[0] == '+';
}

static int connect_numeric(const char* host) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(110);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return -2;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int connect_name(const char* host) {
  struct addrinfo hints, *found, *a;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, "110", &hints, &found) != 0) return -1;
  int fd = -1;
  for (a = found; a != NULL && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST USER PASSWORD\n", argv[0]);
    return 2;
  }
  int fd = connect_numeric(argv[1]);
  if (fd == -2) fd = connect_name(argv[1]);
  if (fd < 0) {
    fprintf(stderr, "no connection to %s\n", argv[1]);
    return 1;
  }
  char reply[1024], stat[1024];
  int good =
      step(fd, NULL, NULL, reply, sizeof reply) && step(fd, "USER", argv[2], reply, sizeof reply) &&
      step(fd, "PASS", argv[3], reply, sizeof reply) && step(fd, "STAT", NULL, stat, sizeof stat) &&
      step(fd, "QUIT", NULL, reply, sizeof reply);
  close(fd);
  if (!good) {
    fprintf(stderr, "check failed\n");
    return 1;
  }
  printf("%s\n", stat);
  return 0;
}
