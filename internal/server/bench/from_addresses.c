/* Preloaded into a load generator by the benchmarks of this directory:
 * every IPv4 connect of the process is bound first to 127.0.0.2 and on,
 * ADDRESSES (64 unless defined) addresses in turn, so that its connections
 * come from as many clients of the loopback range, as a room of desktops
 * does, rather than from one. daemon.sh's from_addresses builds it:
 *
 *   cc -shared -fPIC -O2 -DADDRESSES=64 -o from64.so from_addresses.c -ldl
 *   LD_PRELOAD=./from64.so wrk ...
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <sys/socket.h>

#ifndef ADDRESSES
#define ADDRESSES 64
#endif

static atomic_uint turn;

int connect(int fd, const struct sockaddr *to, socklen_t len) {
  static int (*real)(int, const struct sockaddr *, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
  if (to->sa_family == AF_INET) {
    struct sockaddr_in from = {0};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + atomic_fetch_add(&turn, 1) % ADDRESSES);
    bind(fd, (const struct sockaddr *)&from, sizeof from);
  }
  return real(fd, to, len);
}
