// advertiser.hpp: the seam through which the manager announces this device on the local network.
// Without an announcer plugged in, advertising succeeds and announces nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "link/errors.hpp"
#include "link/text.hpp"

namespace quorvale::link {

struct Advertisement {
    std::string fingerprint;
    LinkProfile profile;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

class LinkAdvertiser {
public:
    virtual ~LinkAdvertiser() = default;
    [[nodiscard]] virtual Result<void, LinkError> start(const Advertisement& advertisement) = 0;
    virtual void stop() = 0;
};

class SilentAdvertiser final : public LinkAdvertiser {
public:
    Result<void, LinkError> start(const Advertisement&) override { return {}; }
    void stop() override {}
};

}  // namespace quorvale::link
