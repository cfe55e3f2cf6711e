#include "Drivers/HTTPDriver.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "Drivers/HTTPServer.h"
#include "Drivers/Mime.h"
#include "Models/DebugModel.h"
#include "Models/RequestModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"
#include "Models/ResponseModel.h"

namespace Drivers {

namespace {

// A server entry's setting: the entry first, then everything the settings manager searches.
Utils::Value Lookup(const Models::KovraModel& kovra, Utils::TextList keys,
                    const Utils::Value& entry) {
    Utils::Value key_list(std::move(keys));
    if (kovra.Settings) return kovra.Settings->Get(key_list, entry);
    return Utils::GetValue<Utils::Value>(key_list, entry);
}

// JSON gives every port as a floating number; a fraction is cut toward zero. A number that
// no integer holds becomes -1, which Listen rejects as an invalid port.
std::int64_t PortOf(double number) {
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e18) return -1;
    return static_cast<std::int64_t>(number);
}

// One write(2), so the line reaches a watcher of the output whole and at once.
void WriteOutputLine(const std::string& line) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace

void WriteHTTPResponse(HTTPResponseWriter& writer, const Utils::DictionaryPtr& response) {
    static const Utils::Dictionary kEmpty;
    const Utils::Dictionary& fields = response ? *response : kEmpty;
    auto field = [&fields](std::string_view key) -> const Utils::Value* {
        auto it = fields.find(key);
        return it == fields.end() ? nullptr : &it->second;
    };

    // A dictionary held by nobody else gives its body away instead of having it copied: a
    // file's bytes then go from the read straight to the network.
    std::string* body = nullptr;
    if (auto it = response ? response->find("response") : Utils::Dictionary::iterator();
        response && it != response->end()) {
        if (std::string* text = it->second.As<std::string>())
            body = text;
        else if (Utils::Bytes* bytes = it->second.As<Utils::Bytes>())
            body = &bytes->data;
    }

    std::string mime;
    if (const Utils::Value* value = field("mime")) mime = Utils::Get<std::string>(*value);
    writer.SetHeader("Content-Type", mime);

    if (const Utils::Value* value = field("options")) {
        if (const Utils::DictionaryPtr* options = value->As<Utils::DictionaryPtr>()) {
            for (const auto& [name, header] : **options) {
                writer.SetHeader(name, Utils::ToString(header));
            }
        }
    }

    // Every dispatch result carries an integer code; anything else is a fault inside.
    int code = 500;
    if (const Utils::Value* value = field("code")) {
        if (const int* number = Utils::detail::Peel<int>(*value)) code = *number;
    }
    writer.WriteHeader(code);
    if (body && response.use_count() == 1)
        writer.Write(std::move(*body));
    else if (body)
        writer.Write(std::string_view(*body));
}

void HTTPDriver::listen(HTTPResponseWriter& writer, const HTTPRequest& request) const {
    Models::RequestModel model =
        Models::NewRequestModel(request.Method, request.Host, request.Target);
    Utils::DictionaryPtr response =
        kovra.Applications ? kovra.Applications->Go(model) : Models::NewDefaultResponse();
    WriteHTTPResponse(writer, response);
}

void HTTPDriver::Run() {
    RaiseOpenFilesLimit();
    Utils::ListenerPtr handler_listener = listener;
    server = std::make_shared<HTTPServer>(
        [handler_listener](HTTPResponseWriter& writer, const HTTPRequest& request) {
            if (handler_listener && handler_listener->Handle) {
                handler_listener->Handle(writer, request);
            }
        });
    Utils::WaitGroup* wait_group = kovra.WaitGroup;
    // Counted before the task exists, so the main routine cannot see zero in between.
    if (wait_group) wait_group->Add(1);
    std::thread([running = server, wait_group, host = host, port = port]() mutable {
        std::string error = running->Listen(host, port);
        if (error.empty())
            running->Serve(HTTPServerThreads());
        else
            WriteOutputLine("Error: " + error + "\n");
        // Let go of the server before the count reaches zero and the process may end.
        running.reset();
        if (wait_group) wait_group->Done();
    }).detach();
}

void HTTPDriver::Stop() {
    if (server) server->Stop();
}

std::shared_ptr<HTTPDriver> NewHTTPDriver(const Models::KovraModel& kovra,
                                          const Utils::Value& inputs) {
    AddMime(".js", "application/javascript");

    auto driver = std::make_shared<HTTPDriver>();
    driver->kovra = kovra;
    driver->host =
        Utils::Get<std::string>(Lookup(kovra, {"http_driver_host", "http_host", "host"}, inputs));
    const double default_port = 38080;
    driver->port = PortOf(Utils::Get<double>(
        Lookup(kovra, {"http_driver_port", "http_port", "port"}, inputs), default_port));
    driver->listener = Utils::Get<Utils::ListenerPtr>(
        Lookup(kovra, {"http_driver_listener", "http_listener", "listener"}, inputs));
    const bool default_autorun = true;
    driver->autorun = Utils::Get<bool>(
        Lookup(kovra, {"http_driver_autorun", "http_autorun", "autorun"}, inputs), default_autorun);

    Models::DebugPrint(driver->host + ":" + std::to_string(driver->port));
    Models::DebugPrint(driver->host, ":", driver->port);

    if (!driver->listener || !driver->listener->Handle) {
        // Bound to a copy taken now, as the stored driver is.
        auto self = std::make_shared<const HTTPDriver>(*driver);
        driver->listener = std::make_shared<const Utils::Listener>(
            Utils::Listener{[self](HTTPResponseWriter& writer, const HTTPRequest& request) {
                self->listen(writer, request);
            }});
    }
    if (driver->autorun) {
        HTTPDriver running = *driver;
        running.Run();
    }
    return driver;
}

}  // namespace Drivers
