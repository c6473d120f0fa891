#pragma once
// Test seams of the HTTP layer, process-wide and applied to every client from the next hop on: PEM
// certificates trusted besides the system's roots, and host names routed to loopback ports. Only
// quilm-headless, quilm-dev and the tests link this library; the installed quilm has none of it.

#include <cstdint>
#include <string>

namespace quilm::seams {

void trust_ca_pem(std::string pem);
// Requests to `host` (any port) connect to 127.0.0.1:`port` instead; TLS still checks `host`.
void route_host_to_loopback(std::string host, std::uint16_t port);
void remove_route(const std::string& host);

}  // namespace quilm::seams
