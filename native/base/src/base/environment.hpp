// environment.hpp: read access to the process environment and the user database.
// Code that reads QUORVALE_* variables takes an Environment so tests can supply their own values.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale {

class Environment {
public:
    virtual ~Environment() = default;
    // The variable's value, verbatim; nullopt when it is not set.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    // The home directory of the real user's entry in the password database.
    virtual std::optional<std::string> passwd_home() const = 0;
};

// The environment of this process.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
    std::optional<std::string> passwd_home() const override;
};

const Environment& process_environment();

// A fixed environment for tests.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars,
                   std::optional<std::string> home = std::nullopt)
        : vars_(vars), passwd_home_(std::move(home)) {}

    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
    void unset(std::string_view name) {
        if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
    }
    void set_passwd_home(std::optional<std::string> home) { passwd_home_ = std::move(home); }

    std::optional<std::string> get(std::string_view name) const override {
        if (auto it = vars_.find(name); it != vars_.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::string> passwd_home() const override { return passwd_home_; }

private:
    std::map<std::string, std::string, std::less<>> vars_;
    std::optional<std::string> passwd_home_;
};

}  // namespace quorvale
