#pragma once
// Socket addresses, literal IP addresses and the outgoing source of a venue connection.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::net {

// len is the length of the address actually held: 16 for IPv4, 28 for IPv6.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int family() const noexcept { return addr.ss_family; }
  // Host byte order.
  uint16_t port() const noexcept;
  const sockaddr* sockaddr_ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&addr); }
};

// A literal IPv4 or IPv6 address only; never a name lookup.
std::optional<Endpoint> parse_address(std::string_view text, uint16_t port) noexcept;
// A dotted-quad IPv4 literal of 1 to 15 characters (what inet_pton takes for AF_INET) into
// out in network byte order; false, leaving out alone, for anything else.
bool parse_ipv4(const char* text, std::size_t len, uint32_t& out_network_order) noexcept;
// The first address of that family on the named interface, port 0.
std::optional<Endpoint> interface_address(std::string_view interface_name, int family) noexcept;
// Canonical address text of an endpoint (inet_ntop), without the port; "" when it fails.
std::string address_text(const Endpoint& ep);

// From the venue keys source_ip and source_interface; both empty means no source, and
// source_ip wins when both are set.
struct SourceAddress {
  std::string source_ip;
  std::string source_interface;

  bool empty() const noexcept { return source_ip.empty() && source_interface.empty(); }
  // The address to bind for a connection to an endpoint of that family (AF_INET or AF_INET6).
  std::optional<Endpoint> endpoint_for(int family) const noexcept;
  // Keeps, in order, only the endpoints this source can reach; may leave none.
  void filter_endpoints(std::vector<Endpoint>& endpoints) const;
  // The source as shown in log messages.
  std::string to_string() const;
};

}  // namespace quovix::net
