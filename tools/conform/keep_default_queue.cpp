// SPDX-License-Identifier: MIT
// Preloaded into our own client to show that the conformance kit paces its
// chunks for a client with the system's default receive queue: asking for
// a larger receive queue (SO_RCVBUF, SO_RCVBUFFORCE) succeeds and changes
// nothing.
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    using setsockopt_function = int (*)(int, int, int, const void*, socklen_t);
    if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE))
        return 0;
    static auto real_setsockopt = reinterpret_cast<setsockopt_function>(dlsym(RTLD_NEXT, "setsockopt"));
    return real_setsockopt(fd, level, name, value, length);
}
