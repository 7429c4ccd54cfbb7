/* The platform side of our lwIP build: clock, secure randomness, initial
 * sequence numbers and the input and routing hooks. */
#include <string.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"

/* Nanoseconds on the monotonic clock, which wall-clock changes cannot move backwards; both lwIP's
   timer clock and the initial sequence number clock read it. */
static uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* lwIP's millisecond clock, truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days. */
u32_t sys_now(void) { return (u32_t)(monotonic_ns() / 1000000u); }

/* Without secure randomness, sequence numbers and ports become guessable;
 * there is no safe way to go on. */
static void random_bytes(void* out, int n) {
  /* RAND_bytes returns 1 only on success; any other result aborts rather than hand lwIP
     predictable values. */
  if (RAND_bytes(out, n) != 1) {
    fprintf(stderr, "lwip: no secure random source\n");
    abort();
  }
}

uint32_t brim_lwip_rand(void) {
  uint32_t v;
  random_bytes(&v, sizeof v);
  return v;
}

uint32_t brim_lwip_tcp_isn(const struct ip_addr* local_ip, uint16_t local_port, const struct ip_addr* remote_ip,
                           uint16_t remote_port) {
  /* The secret is drawn on the first call and kept for the life of the process; the unlocked
     static relies on the core having a single caller (NO_SYS). */
  static unsigned char secret[32];
  static int have_secret = 0;
  if (!have_secret) {
    random_bytes(secret, sizeof secret);
    have_secret = 1;
  }
  /* Sized for the largest input: a 32-byte secret, two 16-byte IPv6 addresses and two 2-byte
     ports, 72 bytes. */
  unsigned char input[sizeof secret + 2 * 16 + 2 * 2];
  size_t n = 0;
  memcpy(input + n, secret, sizeof secret);
  n += sizeof secret;
  /* The length comes from the local address and is used for both addresses, so the two are
     expected to share a family: 4 bytes each for IPv4, 16 for IPv6. */
  size_t alen = IP_IS_V6(local_ip) ? 16 : 4;
  memcpy(input + n, IP_IS_V6(local_ip) ? (const void*)ip_2_ip6(local_ip)->addr : (const void*)&ip_2_ip4(local_ip)->addr,
         alen);
  n += alen;
  memcpy(input + n, IP_IS_V6(remote_ip) ? (const void*)ip_2_ip6(remote_ip)->addr
                                        : (const void*)&ip_2_ip4(remote_ip)->addr,
         alen);
  n += alen;
  /* Ports go in as stored in memory, host byte order. */
  memcpy(input + n, &local_port, 2);
  n += 2;
  memcpy(input + n, &remote_port, 2);
  n += 2;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(input, n, digest, &dlen, EVP_sha256(), NULL) != 1) {
    fprintf(stderr, "lwip: SHA-256 failed\n");
    abort();
  }
  uint32_t hash;
  /* The first 4 digest bytes, read in host byte order, are the keyed part. */
  memcpy(&hash, digest, sizeof hash);
  /* Dividing nanoseconds by 4000 gives a 4-microsecond tick: one second adds 250000. The sum wraps
     modulo 2^32. */
  return (uint32_t)(monotonic_ns() / 4000u) + hash;
}

int brim_lwip_ip4_input(struct pbuf* p, struct netif* inp) {
  /* Only the first pbuf's length is checked; a packet too short for an IPv4 header is left to
     lwIP, which drops it. */
  if (p->len < IP_HLEN) return 0; /* lwIP drops it */
  ip4_addr_t dest;
  /* The IPv4 destination sits at bytes 16 to 19 of the header; memcpy avoids an unaligned read of
     the payload. */
  memcpy(&dest.addr, (const u8_t*)p->payload + 16, 4);
  /* Unspecified, multicast and broadcast destinations are left alone; any other becomes the
     interface's own address, so lwIP's destination check accepts the packet. */
  if (ip4_addr_isany_val(dest) || ip4_addr_ismulticast(&dest) || dest.addr == IPADDR_BROADCAST) return 0;
  ip_addr_copy_from_ip4(inp->ip_addr, dest);
  /* Returning 0 lets lwIP go on handling the packet. */
  return 0;
}

int brim_lwip_ip6_input(struct pbuf* p, struct netif* inp) {
  if (p->len < IP6_HLEN) return 0;
  ip6_addr_t dest;
  /* The IPv6 destination sits at bytes 24 to 39 of the header. */
  memcpy(dest.addr, (const u8_t*)p->payload + 24, 16);
  if (ip6_addr_isany(&dest) || ip6_addr_ismulticast(&dest)) return 0;
  ip_addr_copy_from_ip6(inp->ip6_addr[0], dest);
  /* lwIP only matches a slot whose state is valid, so the claimed address is marked preferred. */
  inp->ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  return 0;
}

/* Clears both families so an address claimed for one packet is not matched by the next. */
void brim_lwip_release_destination(struct netif* netif) {
  ip_addr_set_zero_ip4(&netif->ip_addr);
  ip_addr_set_zero_ip6(&netif->ip6_addr[0]);
  netif->ip6_addr_state[0] = IP6_ADDR_INVALID;
}

/* Shared by all interfaces in the process; NULL until set. */
static struct netif* output_netif;

struct netif* brim_lwip_route(void) {
  /* Non-NULL only while lwIP is handling an inbound packet, so replies built then leave through
     the interface it came in on. */
  struct netif* in = ip_current_input_netif();
  return in != NULL ? in : output_netif;
}

void brim_lwip_set_output_netif(struct netif* netif) { output_netif = netif; }
struct netif* brim_lwip_output_netif(void) { return output_netif; }
