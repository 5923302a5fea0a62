// The least a POP3 client can do for a status query, on a raw blocking socket: the floor that
// the benchmarks hold the real check against.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace tovik::bench {

// Loopback-style address: a dotted IPv4 address and a port; false when address is not one.
bool MakeAddress(const char* address, std::uint16_t port, sockaddr_in& out);

// Connect, greeting, USER, PASS, STAT, QUIT in lock-step; stat gets the STAT reply line.
// False on any failure (no connection, stream ended, a reply not beginning with "+").
bool RawStatusQuery(const sockaddr_in& address, const std::string& user,
                    const std::string& password, std::string& stat);

}  // namespace tovik::bench
