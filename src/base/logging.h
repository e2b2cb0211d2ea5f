// The process-wide log. Every module writes through a logger named after itself
// (`logging::get("destination")`); all loggers share one set of sinks, which the program's
// entry installs once at start-up (file log, and the console in a development run).
// Lines below INFO are dropped everywhere. Thread-safe: any thread may log at any time;
// before any sink is installed lines simply go nowhere.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace strandkeep::logging {

// The logger of one module; created on first use, shared afterwards.
std::shared_ptr<spdlog::logger> get(const std::string& module);

// Installs a sink behind every logger, present and future.
void add_sink(spdlog::sink_ptr sink);

// Removes one installed sink.
void remove_sink(const spdlog::sink_ptr& sink);

// Removes every installed sink (tests that install their own).
void remove_all_sinks();

// Logs an unexpected failure at ERROR (or `level`) with its trace on the following lines. This
// is the one way to put lines of their own into the log: any other line break in a message is
// written as an escape (see log_file.h).
void log_failure(spdlog::logger& logger, const std::string& message,
                 const std::exception_ptr& failure);
void log_failure(spdlog::logger& logger, spdlog::level::level_enum level,
                 const std::string& message, const std::exception_ptr& failure);

// The text of a failure's trace: its type and description, nested failures included. Each
// description comes from outside the program and stays on its line, cut like a log message.
std::string describe_failure(const std::exception_ptr& failure);

}  // namespace strandkeep::logging
