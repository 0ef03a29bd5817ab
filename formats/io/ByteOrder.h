#pragma once

#include <cstdint>

/* Unsigned integers read from bytes in a file's own order. The caller has checked that the
   bytes are there. */
namespace sv::io
{
/** Two bytes, most significant first. */
constexpr uint32_t be16(const unsigned char* p) noexcept
{
    return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

/** Four bytes, most significant first. */
constexpr uint32_t be32(const unsigned char* p) noexcept
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
} // namespace sv::io
