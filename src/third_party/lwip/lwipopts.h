/* lwIP configuration of the mesh data plane: one single-threaded core
 * (NO_SYS) driven by the node's loop, which feeds it packets by calls and runs
 * its timers; IPv4 and IPv6 with TCP, UDP and ICMP; no link layer. */
#ifndef BRIM_LWIPOPTS_H
#define BRIM_LWIPOPTS_H

#include "lwip_hooks.h"

/* Core: no OS threads, no sequential APIs; the loop is the only caller. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_RAW 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0 /* one interface per node; tests run several nodes */
#define LWIP_STATS 0

/* Memory: the heap comes from malloc; fixed-size objects from pools sized
 * for a busy node. Received packets use pool buffers that hold any mesh
 * packet whole (MTU up to 1976), and fall back to the heap when the pool is
 * empty. Segments are shared by all connections, and a SYN needs one too:
 * their pool is as large as lwIP's pools can be (65535, a 16-bit count),
 * room for the full send buffers of about 300 connections (2 MB); a dial that
 * still finds it empty waits for a segment to come free. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_PCB_LISTEN 1024
#define MEMP_NUM_UDP_PCB 1024
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 256
#define PBUF_POOL_SIZE 4096
#define PBUF_POOL_BUFSIZE 2048
#define PBUF_LINK_HLEN 0
#define IP_REASS_MAX_PBUFS 256

/* IP: both families; fragments are reassembled and built. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* Needed on 64-bit hosts: the fragment header is copied, not overlaid. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_UDP 1
#define LWIP_TCP 1

/* TCP fitted to the mesh MTU of 1280: 1240-byte segments over IPv4 (IPv6
 * takes 20 bytes less from the interface MTU). Window scaling gives a 1 MiB
 * receive window. lwIP walks its send queue on every write, so the send
 * buffer stays in the low hundreds of KiB, where it runs fastest. */
#define TCP_MSS 1240
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
#define TCP_SNDLOWAT (32 * 1024) /* must stay below 65535 */
#define TCP_QUEUE_OOSEQ 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
#define SO_REUSE 1
#define LWIP_CALLBACK_API 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* Randomness from the system's secure source, also for initial sequence
 * numbers (RFC 6528). */
#define LWIP_RAND() brim_lwip_rand()
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  brim_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))

/* Every interface takes packets for any unicast destination, and packets
 * built while handling an inbound one leave through the interface it came
 * in on. */
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) brim_lwip_ip4_input((pbuf), (input_netif))
#define LWIP_HOOK_IP6_INPUT(pbuf, input_netif) brim_lwip_ip6_input((pbuf), (input_netif))
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) brim_lwip_route()
#define LWIP_HOOK_IP6_ROUTE(src, dest) brim_lwip_route()

#endif
