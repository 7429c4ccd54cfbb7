/* Hooks our lwIP build calls (see lwipopts.h), implemented in port.c. Only
 * standard types here: this header is read before lwIP defines its own. */
#ifndef BRIM_LWIP_HOOKS_H
#define BRIM_LWIP_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
struct ip_addr;

/* A random 32-bit value from the system's secure source. */
uint32_t brim_lwip_rand(void);

/* The initial sequence number of a connection: a 4-microsecond clock plus a
 * keyed hash of its addresses and ports (RFC 6528). */
uint32_t brim_lwip_tcp_isn(const struct ip_addr* local_ip, uint16_t local_port, const struct ip_addr* remote_ip,
                           uint16_t remote_port);

/* Input hooks: make a packet's unicast destination an address of the
 * interface it arrives on, so that the stack takes packets for any address.
 * The claim lasts until brim_lwip_release_destination, which the caller of
 * the stack's input runs once input returns. They never consume the packet. */
int brim_lwip_ip4_input(struct pbuf* p, struct netif* inp);
int brim_lwip_ip6_input(struct pbuf* p, struct netif* inp);
void brim_lwip_release_destination(struct netif* netif);

/* Routing of packets not tied to a connection's interface (resets and ICMP
 * errors): the interface of the packet being handled, else the one set with
 * brim_lwip_set_output_netif (NULL: lwIP's own lookup). */
struct netif* brim_lwip_route(void);
void brim_lwip_set_output_netif(struct netif* netif);
struct netif* brim_lwip_output_netif(void);

#ifdef __cplusplus
}
#endif

#endif
