#include "tools/devserver/devserver.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/fs.h"

namespace lt::devserver {

namespace {

// Every route group, registered in this order.
constexpr RouteGroup route_groups[] = {
    add_account_routes,
    add_release_routes,
    add_chunk_routes,
    add_launcher_routes,
};

Result<json::Value> read_json_file(const std::filesystem::path& path) {
    LT_ASSIGN_OR_RETURN(std::string text, read_file(path));
    auto value = json::Value::parse(text);
    if (!value)
        return fail("sample_data", fmt::format("{}: {}", path.string(), value.error().message));
    return std::move(*value);
}

// An absent or wrongly typed displayName is skipped, as are non-string owns entries; only an empty
// id or email fails.
Result<Account> account_of(const json::Value& value) {
    if (value.type() != json::Value::Type::object)
        return fail("sample_data", "accounts.json: every account is an object");
    Account account;
    account.id = string_member(value, "id");
    account.email = string_member(value, "email");
    account.password = string_member(value, "password");
    account.role = string_member(value, "role");
    if (const json::Value* name = value.find("displayName");
        name != nullptr && name->type() == json::Value::Type::string)
        account.display_name = std::string(name->as_string());
    if (const json::Value* owns = value.find("owns");
        owns != nullptr && owns->type() == json::Value::Type::array)
        for (const json::Value& slug : owns->as_array())
            if (slug.type() == json::Value::Type::string)
                account.owns.insert(std::string(slug.as_string()));
    if (account.id.empty() || account.email.empty())
        return fail("sample_data", "accounts.json: every account needs an id and an email");
    return account;
}

}  // namespace

Result<SampleData> load_sample_data(const std::filesystem::path& folder) {
    SampleData data;
    data.root = folder;
    LT_ASSIGN_OR_RETURN(json::Value accounts, read_json_file(folder / "accounts.json"));
    if (accounts.type() != json::Value::Type::array)
        return fail("sample_data", "accounts.json must hold an array");
    for (const json::Value& value : accounts.as_array()) {
        LT_ASSIGN_OR_RETURN(Account account, account_of(value));
        data.accounts.push_back(std::move(account));
    }
    LT_ASSIGN_OR_RETURN(data.products, read_json_file(folder / "products.json"));
    if (data.products.type() != json::Value::Type::array)
        return fail("sample_data", "products.json must hold an array");
    for (const json::Value& product : data.products.as_array())
        if (product.type() != json::Value::Type::object)
            return fail("sample_data", "products.json: every product is an object");
    return data;
}

DevServer::DevServer(SampleData data, std::uint64_t chunk_rate)
    : state_(std::move(data)), context_{state_, [this] { return url(); }, chunk_rate} {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        state_.record_request(req.method + " " + req.path);
        // A forced status bypasses every route and the chunk hold below.
        if (auto status = state_.forced_status(req.path)) {
            res.status = *status;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!hold_file_.empty() && req.path.starts_with("/chunks/")) {
            std::error_code ec;
            // Polls every 50 ms, at most 1200 times, so a request waits about a minute at most. An
            // error from exists ends the wait as if the file were gone.
            for (int i = 0; i < 1200 && std::filesystem::exists(hold_file_, ec); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (RouteGroup add : route_groups) add(server_, context_);
}

DevServer::~DevServer() {
    stop();
}

std::string DevServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

Result<void> DevServer::start(int port) {
    // Idle keep-alive connections would otherwise hold up stop() for seconds.
    server_.set_keep_alive_timeout(1);
    // cpp-httplib listens with a queue of 5 connections: a burst of new connections (eight
    // download threads starting at once) overflows it, and every connection left out waits a
    // second for its client to send the SYN again. The listening socket is noted as it is made,
    // and listen() on it once more lengthens the queue.
    server_.set_socket_options([this](int sock) {
        httplib::default_socket_options(sock);
        listen_socket_ = sock;
    });
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ < 0)
            return fail("bind", "cannot bind 127.0.0.1");
    } else {
        if (!server_.bind_to_port("127.0.0.1", port))
            return fail("bind", fmt::format("cannot bind 127.0.0.1:{}", port));
        port_ = port;
    }
    // A second listen on the socket that is already listening lengthens its queue to 128. Its
    // result is ignored.
    if (listen_socket_ >= 0)
        (void)::listen(listen_socket_, 128);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}

void DevServer::stop() {
    server_.stop();
    if (thread_.joinable())
        thread_.join();
}

}  // namespace lt::devserver
