// SPDX-License-Identifier: MIT
// Loaded (LD_PRELOAD) into vde_switch and wirefilter, the delay element of
// the testbed, and nowhere else. They pass every frame over Unix datagram
// sockets with the system's default buffer of about 208 KiB, which holds
// some ninety frames: the rest of a burst of a thousand is dropped inside
// the delay element, as loss that the benchmark did not ask for. Every Unix
// datagram socket these two programs create gets 4 MiB each way instead.

#include <dlfcn.h>
#include <sys/socket.h>

namespace {

constexpr int BUFFER_BYTES = 4 * 1024 * 1024;

using socket_function = int (*)(int, int, int);

}  // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    static socket_function real_socket = reinterpret_cast<socket_function>(dlsym(RTLD_NEXT, "socket"));
    int fd = real_socket(domain, type, protocol);
    const int base_type = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 && domain == AF_UNIX && base_type == SOCK_DGRAM) {
        // Best effort: without the larger buffers the testbed still works,
        // only with that extra loss.
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &BUFFER_BYTES, sizeof(BUFFER_BYTES));
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &BUFFER_BYTES, sizeof(BUFFER_BYTES));
    }
    return fd;
}
