// A loopback HTTPS server for the update client's tests, with certificates made for the run.
// POSIX only: under Wine no local HTTPS server can be verified honestly.
#pragma once

#ifndef _WIN32
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "support/test_support.h"

namespace strandkeep::testkit {

namespace fs = std::filesystem;

// Keys and certificates made fresh for this test run: an authority, a server certificate for
// 127.0.0.1 and 127.0.0.2 signed by it, and a self-signed certificate that nobody trusts.
struct Certificates {
    TempDir dir;
    fs::path ca() const { return dir / "ca.pem"; }
    fs::path server_cert() const { return dir / "server.pem"; }
    fs::path server_key() const { return dir / "server.key"; }
    fs::path stranger_cert() const { return dir / "stranger.pem"; }
    fs::path stranger_key() const { return dir / "stranger.key"; }

    Certificates() {
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
        const std::string script =
            "cd '" + dir.path().string() + "' && " + "openssl req -x509" + ec +
            " -keyout ca.key -out ca.pem -subj '/CN=Strandkeep Test CA' && " + "openssl req" + ec +
            " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && " +
            "printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\\nbasicConstraints=CA:FALSE\\n' > "
            "server.ext && " +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile server.ext -out server.pem && " +
            "openssl req -x509" + ec +
            " -keyout stranger.key -out stranger.pem -subj '/CN=127.0.0.1' "
            "-addext subjectAltName=IP:127.0.0.1";
        const std::string quiet = "( " + script + " ) >/dev/null 2>&1";
        if (std::system(quiet.c_str()) != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
    }
};

using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

// The longest a stalled route keeps a request waiting.
inline constexpr long STALL_SECONDS = 60;

// A server on a loopback address (127.0.0.1 unless named) whose routes tests set while it runs;
// it records every request.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server, std::string host = "127.0.0.1")
        : server_(std::move(server)), host_(std::move(host)) {
        server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Route route;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request.path);
                user_agents_.push_back(request.get_header_value("User-Agent"));
                accept_encodings_.push_back(request.get_header_value("Accept-Encoding"));
                const auto found = routes_.find(request.path);
                if (found != routes_.end()) {
                    route = found->second;
                }
            }
            if (route) {
                route(request, response);
            } else {
                response.status = 404;
            }
        });
        port_ = server_->bind_to_any_port(host_);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!server_->is_running()) {
            server_->stop();
            thread_.join();
            throw std::runtime_error("the loopback server did not start");
        }
    }
    ~LoopbackServer() {
        release_stalled();
        server_->stop();
        thread_.join();
    }

    std::string url(const std::string& path, const std::string& scheme = "https") const {
        return scheme + "://" + host_ + ":" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    void route(const std::string& path, Route handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }
    void serve(const std::string& path, const std::string& body,
               const std::string& type = "application/octet-stream") {
        route(path, [body, type](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, type.c_str());
        });
    }
    void redirect(const std::string& path, const std::string& target) {
        route(path, [target](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(target);
        });
    }
    // `path` followed by "/<n>" redirects n times on this server, through "/<n-1>" and so on,
    // before "/0" answers with `body`.
    void redirect_chain(const std::string& path, int hops, const std::string& body) {
        serve(path + "/0", body);
        for (int hop = 1; hop <= hops; ++hop) {
            redirect(path + "/" + std::to_string(hop), url(path + "/" + std::to_string(hop - 1)));
        }
    }
    // Sends `body` in pieces of `piece` bytes, one every `every` (a type the server does not
    // compress, so that each piece goes out at once).
    void drip(const std::string& path, const std::string& body, size_t piece,
              std::chrono::milliseconds every) {
        route(path, [body, piece, every](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [body, piece, every](size_t, httplib::DataSink& sink) {
                    for (size_t at = 0; at < body.size(); at += piece) {
                        const size_t length = std::min(piece, body.size() - at);
                        if (!sink.write(body.data() + at, length)) {
                            return false;
                        }
                        std::this_thread::sleep_for(every);
                    }
                    sink.done();
                    return true;
                });
        });
    }
    // Answers nothing until the test ends (or STALL_SECONDS have passed).
    void stall(const std::string& path) {
        {
            std::lock_guard lock(stall_mutex_);
            released_ = false;
        }
        route(path, [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(stall_mutex_);
            stall_released_.wait_for(lock, std::chrono::seconds(STALL_SECONDS),
                                     [this] { return released_; });
            response.set_content("{}", "application/json");
        });
    }
    void release_stalled() {
        std::lock_guard lock(stall_mutex_);
        released_ = true;
        stall_released_.notify_all();
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> user_agents() const {
        std::lock_guard lock(mutex_);
        return user_agents_;
    }
    std::vector<std::string> accept_encodings() const {
        std::lock_guard lock(mutex_);
        return accept_encodings_;
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::string host_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::vector<std::string> user_agents_;
    std::vector<std::string> accept_encodings_;
    std::mutex stall_mutex_;
    std::condition_variable stall_released_;
    bool released_ = false;
};

// A server with the certificate that the test authority signed for 127.0.0.1 and 127.0.0.2, on
// `host`.
inline std::unique_ptr<LoopbackServer> trusted_https_server(const Certificates& certificates,
                                                            std::string host = "127.0.0.1") {
    return std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>(certificates.server_cert().c_str(), certificates.server_key().c_str()),
        std::move(host));
}

}  // namespace strandkeep::testkit
#endif  // _WIN32
