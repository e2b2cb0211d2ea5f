/*
 * Loggers are made on demand, one per name, and forward to a single distributing sink, so a sink
 * added or removed there also takes effect for loggers that modules already hold. The registry
 * mutex guards the map of loggers; the sink list relies on the distributing sink's own lock. A
 * failure becomes text by walking its chain of nested exceptions, and is then logged as one
 * message whose source location tells the sinks where to split it.
 */
#include "base/logging.h"

#include <map>
#include <mutex>
#include <string_view>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#include <cstdlib>
#endif

#include <spdlog/sinks/dist_sink.h>

#include "base/log_file.h"

namespace strandkeep::logging {
namespace {

// The registry is never destroyed: a detached thread may still log while the process ends.
std::mutex& registry_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The pointer is set once, by the thread-safe initialisation of the static, and not reassigned
// afterwards, so callers read it without the registry mutex.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& shared_sinks() {
    static auto* sinks = new std::shared_ptr(std::make_shared<spdlog::sinks::dist_sink_mt>());
    return *sinks;
}

// Call with registry_mutex() held: the map has no lock of its own.
std::map<std::string, std::shared_ptr<spdlog::logger>>& loggers() {
    static auto* all = new std::map<std::string, std::shared_ptr<spdlog::logger>>;
    return *all;
}

// The type's name as written in the source ("std::runtime_error"), not the compiler's mangled form.
std::string readable_type_name(const std::type_info& type) {
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    // The result is allocated with malloc, hence the std::free on both paths; it is null on
    // failure, which std::free accepts.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string name(demangled);
        std::free(demangled);
        // std::throw_with_nested wraps the thrown type; the trace shows "caused by" already.
        constexpr std::string_view WRAPPER = "std::_Nested_exception<";
        if (name.rfind(WRAPPER, 0) == 0 && name.back() == '>') {
            // "std::_Nested_exception<std::runtime_error>" has 42 characters: dropping the 23 of
            // the wrapper and the closing ">" leaves the 18 of "std::runtime_error".
            name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
        }
        return name;
    }
    std::free(demangled);
#endif
    return type.name();
}

// An exception_ptr can only be inspected by rethrowing it. Depth starts at 0, so at most nine
// levels are described, which bounds the recursion.
void describe_into(const std::exception_ptr& failure, std::string& out, int depth) {
    if (!failure || depth > 8) {
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        out += "  ";
        out += readable_type_name(typeid(e));
        out += ": ";
        out += log_file::one_line(e.what());
        try {
            // Does nothing when `e` carries no nested exception; otherwise it throws that one, and
            // the handler describes it one level deeper.
            std::rethrow_if_nested(e);
        } catch (...) {
            out += "\n  caused by:\n";
            describe_into(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        out += "  unknown failure";
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& module) {
    // Held across lookup and insertion, so two threads asking for a new name get the same logger.
    std::lock_guard lock(registry_mutex());
    auto& all = loggers();
    auto found = all.find(module);
    if (found != all.end()) {
        return found->second;
    }
    auto logger = std::make_shared<spdlog::logger>(module, shared_sinks());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    all.emplace(module, logger);
    return logger;
}

void add_sink(spdlog::sink_ptr sink) {
    shared_sinks()->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
    shared_sinks()->remove_sink(sink);
}

void remove_all_sinks() {
    shared_sinks()->set_sinks({});
}

std::string describe_failure(const std::exception_ptr& failure) {
    std::string out = "Traceback:\n";
    describe_into(failure, out, 0);
    return out;
}

void log_failure(spdlog::logger& logger, const std::string& message,
                 const std::exception_ptr& failure) {
    log_failure(logger, spdlog::level::err, message, failure);
}

void log_failure(spdlog::logger& logger, spdlog::level::level_enum level,
                 const std::string& message, const std::exception_ptr& failure) {
    // The mark tells the log's sinks where the message ends and the trace's own lines begin.
    const spdlog::source_loc trace_follows{log_file::TRACE_FOLLOWS,
                                           static_cast<int>(message.size()), nullptr};
    // For the message "Copy failed" the location's line is 11: the "\n" sits at offset 11 and the
    // trace starts at 12. The message is passed as an argument, so braces in it are not read as
    // format fields.
    logger.log(trace_follows, level, "{}\n{}", message, describe_failure(failure));
}

}  // namespace strandkeep::logging
