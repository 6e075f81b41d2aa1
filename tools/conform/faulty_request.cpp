// SPDX-License-Identifier: MIT
// Preloaded into our own client to give the conformance kit a client with a
// real fault to find: an off-by-one in its retransmit request. Every
// request goes out with its table one place early, entry k carrying the
// state of chunk k + 1 (and the last entry marking chunk 1023 received).
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

namespace {

constexpr std::size_t REQUEST_SIZE = 1028;
constexpr std::size_t TABLE_OFFSET = 4;

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t to_length)
{
    using sendto_function = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static auto real_sendto = reinterpret_cast<sendto_function>(dlsym(RTLD_NEXT, "sendto"));
    if (length != REQUEST_SIZE || std::memcmp(buffer, "REQ", 3) != 0)
        return real_sendto(fd, buffer, length, flags, to, to_length);
    unsigned char shifted[REQUEST_SIZE];
    std::memcpy(shifted, buffer, TABLE_OFFSET);
    std::memcpy(shifted + TABLE_OFFSET, static_cast<const unsigned char*>(buffer) + TABLE_OFFSET + 1,
                REQUEST_SIZE - TABLE_OFFSET - 1);
    shifted[REQUEST_SIZE - 1] = 1;
    return real_sendto(fd, shifted, length, flags, to, to_length);
}
