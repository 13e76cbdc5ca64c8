// panic.cpp: what happens when an exception escapes a task or a thread body.
// The reporter is an atomic pointer so a panic on any thread reads it without a lock.
#include "base/panic.hpp"

#include <atomic>
#include <string_view>

namespace quorvale {

namespace {
std::atomic<PanicReporter> g_reporter{nullptr};
}

void set_panic_reporter(PanicReporter reporter) {
    g_reporter.store(reporter);
}

std::string panic_message_of(const std::exception_ptr& error) {
    if (!error) return "non-string panic payload";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text ? std::string(text) : std::string("non-string panic payload");
    } catch (...) {
        return "non-string panic payload";
    }
}

std::string report_panic(const std::exception_ptr& error) {
    if (auto reporter = g_reporter.load()) return reporter(error);
    return panic_message_of(error);
}

}  // namespace quorvale
