/* The floor of the pop3s:// benchmark: the least a client can do for one check over TLS, in C
 * with libc and OpenSSL only. It resolves the name, connects, makes the same handshake as
 * tovik-check (TLS 1.2 or newer, the system's trust store, the certificate checked against the
 * name, SNI), then USER, PASS, STAT, QUIT in lock-step, one reply line each.
 *
 *   pop3s_floor_client HOST PORT USER PASSWORD      exit 0 when every reply began with "+"
 */
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char pending[4096];
static int have = 0;

/* Reads one reply line; 1 when it begins with '+'. */
static int reply(SSL* ssl) {
  for (;;) {
    char* lf = memchr(pending, '\n', (size_t)have);
    if (lf) {
      int ok = pending[0] == '+';
      int used = (int)(lf - pending) + 1;
      memmove(pending, lf + 1, (size_t)(have - used));
      have -= used;
      return ok;
    }
    if (have == (int)sizeof pending) return 0;
    int n = SSL_read(ssl, pending + have, (int)sizeof pending - have);
    if (n <= 0) return 0;
    have += n;
  }
}

static int command(SSL* ssl, const char* a, const char* b) {
  char line[600];
  int n = snprintf(line, sizeof line, "%s%s\r\n", a, b);
  if (n <= 0 || n >= (int)sizeof line || SSL_write(ssl, line, n) != n) return 0;
  return reply(ssl);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: pop3s_floor_client HOST PORT USER PASSWORD\n");
    return 2;
  }
  struct addrinfo hints = {0}, *found = NULL, *a;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(argv[1], argv[2], &hints, &found) != 0) return 1;
  int fd = -1;
  for (a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return 1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return 1;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, argv[1]);
  SSL_set1_host(ssl, argv[1]);
  int ok = SSL_connect(ssl) == 1 && reply(ssl) && command(ssl, "USER ", argv[3]) &&
           command(ssl, "PASS ", argv[4]) && command(ssl, "STAT", "") && command(ssl, "QUIT", "");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return ok ? 0 : 1;
}
