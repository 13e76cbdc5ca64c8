// wire_values.cpp: base64 of pairing values.
#include "link/pairing/wire_values.hpp"

#include <openssl/evp.h>

namespace quorvale::link::pairing {

// Sizes the output at four characters per started group of three bytes, so 32 bytes give 44; the
// NUL that EVP_EncodeBlock appends lands on the string's own terminator.
std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace quorvale::link::pairing
