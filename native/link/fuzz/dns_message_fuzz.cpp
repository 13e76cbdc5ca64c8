// dns_message_fuzz.cpp: libFuzzer entry for the DNS message codec (built with clang -fsanitize=fuzzer).
// Any packet must be refused cleanly or survive a write and a second read unchanged.
#include <cstdio>
#include <cstdlib>

#include "dns_message_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto fault = quorvale::link::discovery::check_dns_round_trip({data, size})) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
