// url_host.cpp: the host of a URL with a special scheme, read the way browsers read it.
#include "base/url_host.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::url_host {

namespace {


std::vector<std::string_view> split_labels(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('.', start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// One part of a numeric host: decimal, "0x" hexadecimal or "0" octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : part) {
        int digit = 0;
        if (text::is_ascii_digit(c)) {
            digit = c - '0';
        } else if (base == 16 && text::is_ascii_hex_digit(c)) {
            digit = text::ascii_lower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Larger than any part may be; stop before the arithmetic wraps.
        if (value > 0xFFFF'FFFFull) return value;
    }
    return value;
}

// The code points no domain may hold, after its escapes are decoded.
bool is_forbidden_domain_byte(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

}  // namespace

bool ends_in_number(std::string_view host) {
    auto labels = split_labels(host);
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), text::is_ascii_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), text::is_ascii_hex_digit);
    }
    return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split_labels(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

HostRead parse_special_host(std::string_view input) {
    HostRead read;
    const std::string decoded = text::percent_decode(input);
    if (decoded.empty() || !text::is_valid_utf8(decoded)) return read;
    std::string domain;
    domain.reserve(decoded.size());
    for (const char ch : decoded) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return read;
        domain += text::ascii_lower(ch);
    }
    if (!ends_in_number(domain)) {
        read.host = Host{std::move(domain), false};
        return read;
    }
    if (auto address = parse_ipv4(domain)) {
        read.host = Host{ipv4_text(*address), true};
    } else {
        read.error = HostError::invalid_ipv4;
    }
    return read;
}

}  // namespace quorvale::url_host
