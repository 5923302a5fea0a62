// Moves the calling thread (and every thread it starts afterwards) into a fresh network
// namespace with only its loopback device, up. There port 110 is free to bind and nothing
// outside can be reached. Needs root (CAP_SYS_ADMIN); call before starting any thread that
// should share the namespace.
#pragma once

#include <string>
#include <string_view>

namespace tovik::fakes {

// True on success; otherwise false with the reason in error.
bool EnterPrivateNetworkNamespace(std::string& error);

// Moves the calling thread into a fresh mount namespace in which /etc/hosts holds content, so a
// test can give a name the addresses it needs. Needs root, like the above.
bool UsePrivateHostsFile(std::string_view content, std::string& error);

// The same for any file under /etc (for instance "/etc/resolv.conf").
bool UsePrivateEtcFile(const char* path, std::string_view content, std::string& error);

// Why the namespaces above cannot be had here, empty when they can: they need root, and a
// container may refuse namespaces, a chroot (whose / is no mount point) private mounts. Tried in
// a child process, so the caller is left as it was. Tests that need them skip with the reason.
std::string NoPrivateNetwork();
std::string NoPrivateMounts();

}  // namespace tovik::fakes
