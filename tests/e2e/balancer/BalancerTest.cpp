// Two kovra instances behind HAProxy, configured with the very block docs/deploy.md shows (its
// addresses and socket path replaced), and the rolling restart the page describes: each
// instance in turn drained in HAProxy, stopped, started again and enabled, while clients ask
// through HAProxy all the while, each request on a new connection. No request may fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/TempTree.h"
#include "e2e/handover/ClientLoad.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Looks in the usual places first, because the sbin folders are often not in an ordinary user's
// PATH, then in each folder of PATH. Returns an empty string when there is none, and the test is
// then skipped.
std::string FindHAProxy() {
    std::vector<std::string> candidates{"/usr/sbin/haproxy", "/usr/bin/haproxy",
                                        "/usr/local/sbin/haproxy", "/usr/local/bin/haproxy"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream folders(path);
        std::string folder;
        while (std::getline(folders, folder, ':'))
            if (!folder.empty()) candidates.push_back(folder + "/haproxy");
    }
    for (const std::string& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return "";
}

// The HAProxy configuration block of docs/deploy.md.
std::string DocumentedConfiguration() {
    // Reads the page from the source tree, so an edit to the documentation changes what is tested.
    // Without a complete block the result is empty, which the test treats as a failure.
    const std::string page =
        testfs::ReadFile(std::filesystem::path(KOVRA_SOURCE_DIR) / "docs" / "deploy.md");
    const std::string fence = "```haproxy\n";
    const std::size_t start = page.find(fence);
    if (start == std::string::npos) return "";
    const std::size_t end = page.find("\n```", start + fence.size());
    if (end == std::string::npos) return "";
    // The found end is the newline before the closing fence, and the + 1 keeps that newline. With
    // the 11-character fence at 100 and the end at 150, the text starts at 111 and is 151 - 100 -
    // 11 = 40 characters long.
    return page.substr(start + fence.size(), end + 1 - start - fence.size());
}

// Replaces the one occurrence of `from` in `text`; false when there is not exactly one, so
// that a page that no longer says what the test relies on fails the test.
bool ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    // The second search starts one character on, so overlapping copies count too. The text is left
    // untouched when the result is false.
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// A program run for the test, killed by its pid when the object goes, whatever happened.
class Child {
  public:
    // The argument array is built before the fork and points into the caller's strings, so the
    // child has little to do before execv. The first argument must be a path, as execv does not
    // search PATH.
    Child(const std::vector<std::string>& argv, const std::string& output) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // A failed fork leaves -1 here, which Running and the destructor both take as no process.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Both files close themselves at exec; the copies dup2 makes on 0, 1 and 2 do not, so
            // the program inherits only those three of them.
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 ||
                ::dup2(out, 2) < 0)
                ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        // This guard is vital: kill with -1 would signal every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Allows 200 waits of 10 ms, about two seconds, for a clean end before SIGKILL. Either way
        // the child is reaped and no zombie remains.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same pid a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Asking also reaps a child that has ended. The pid is then forgotten, since the system may
    // give the number to another process that the destructor must not signal.
    bool Running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

  private:
    pid_t pid_ = -1;
};

// The exit status of `argv`, its output in `output`.
int RunToEnd(const std::vector<std::string>& argv, std::string& output) {
    // Output goes to a file, not a pipe, so a program that writes a lot cannot block on a full
    // pipe while this waits for it to end.
    TempTree tree("kovra-balancer-run");
    const std::string file = tree.Path("output.txt");
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    output = tree.Read("output.txt");
    // Death by a signal is reported as a shell does, so SIGKILL (9) gives 137; 126 and 127 mean
    // the program could not be set up or started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One command on HAProxy's admin socket, as socat would send it; its answer.
std::string Cli(const std::string& socket_path, const std::string& command) {
    // Uses a new connection for each command and reads until HAProxy closes it, which it does
    // after answering one command. Any failure to connect or send gives an empty answer, so
    // callers wait on the state they need instead of on this result.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            ssize_t got;
            while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// Field `field` (from 1, as awk counts: 5 current sessions, 18 status) of server `server` of
// the backend "kovra" in "show stat".
std::string ServerStat(const std::string& socket_path, const std::string& server, int field) {
    // The arguments ask for all proxies, servers only (type 4), and all servers. The heading line
    // starts with "# pxname", so it never matches the backend's name. An empty result means the
    // server was not found or the socket did not answer.
    std::stringstream lines(Cli(socket_path, "show stat -1 4 -1"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) fields.push_back(cell);
        if (fields.size() >= static_cast<std::size_t>(field) && fields[0] == "kovra" &&
            fields[1] == server)
            return fields[static_cast<std::size_t>(field) - 1];
    }
    return "";
}

// The match is exact, so a passing state such as "UP 1/3" does not count as "UP". One last look
// after the deadline keeps a slow final round from failing a state that has been reached.
bool WaitStat(const std::string& socket_path, const std::string& server, int field,
              const std::string& value, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (ServerStat(socket_path, server, field) == value) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ServerStat(socket_path, server, field) == value;
}

// A kovra on 127.0.0.1:`port` whose who.txt holds `name`, with its health answered on
// 127.0.0.1:`health`, where the checks ask.
std::unique_ptr<KovraProcess> Instance(int port, int health, const std::string& name) {
    // Only writes the files; the caller starts the process. The name in who.txt is the body
    // clients receive, and so tells which instance answered.
    auto kovra = std::make_unique<KovraProcess>("", "kovra-balancer");
    kovra->Write("Public/who.txt", name);
    kovra->Write("Kovra.go.settings.json",
                 R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" +
                     std::to_string(port) + R"(}},
                     "metrics_address": "127.0.0.1:)" +
                     std::to_string(health) + R"(",
                     "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    return kovra;
}

}  // namespace

TEST(Balancer, ARollingRestartBehindHAProxyFailsNoRequest) {
    const std::string haproxy = FindHAProxy();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy not found (scripts/deps.sh installs it)";

    int front = testhttp::FreePort();
    // Two instances' ports, then their health ports, all different.
    std::vector<int> ports;
    // A port that equals the front one or is already listed is drawn again, so that no two
    // listeners collide.
    while (ports.size() < 4) {
        const int port = testhttp::FreePort();
        if (port != front && std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    const std::vector<int> health{ports[2], ports[3]};
    TempTree tree("kovra-balancer");
    const std::string admin = tree.Path("admin.sock");
    std::string config = DocumentedConfiguration();
    ASSERT_FALSE(config.empty()) << "no ```haproxy block in docs/deploy.md";
    ASSERT_TRUE(ReplaceOnce(config, "bind :80", "bind 127.0.0.1:" + std::to_string(front)));
    ASSERT_TRUE(ReplaceOnce(
        config, "10.0.0.11:38080 port 9105",
        "127.0.0.1:" + std::to_string(ports[0]) + " port " + std::to_string(health[0])));
    ASSERT_TRUE(ReplaceOnce(
        config, "10.0.0.12:38080 port 9105",
        "127.0.0.1:" + std::to_string(ports[1]) + " port " + std::to_string(health[1])));
    ASSERT_TRUE(ReplaceOnce(config, "/run/haproxy/admin.sock", admin));
    const std::string config_file = tree.Write("haproxy.cfg", config);

    // With -c HAProxy only checks the file and exits, so a mistake in the documented block shows
    // up here with its message, not later as a server that never comes up.
    std::string checked;
    ASSERT_EQ(RunToEnd({haproxy, "-c", "-f", config_file}, checked), 0) << checked << config;

    // These must be the server names used in the documented block, as the statistics and the admin
    // commands go by them.
    const std::vector<std::string> servers{"kovra1", "kovra2"};
    std::vector<std::unique_ptr<KovraProcess>> instances;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        instances.push_back(Instance(ports[i], health[i], servers[i]));
        ASSERT_TRUE(instances[i]->Start());
        ASSERT_TRUE(instances[i]->WaitPort(ports[i]));
    }
    const std::string haproxy_output = tree.Path("haproxy.txt");
    // The -db option keeps HAProxy in the foreground, so the forked pid stays the one to watch and
    // stop. Being declared after the folder and the instances, it is destroyed before them.
    Child balancer({haproxy, "-db", "-f", config_file}, haproxy_output);
    for (const std::string& server : servers) {
        ASSERT_TRUE(WaitStat(admin, server, 18, "UP", 20s))
            << server << ": " << ServerStat(admin, server, 18) << "\n"
            << testfs::ReadFile(haproxy_output);
    }

    handovertest::ClientLoad clients(front, "/who.txt",
                                     {"kovra1", "kovra2", "kovra1 again", "kovra2 again"});
    clients.Start(4);
    // Both instances must be answering clients before the first is drained, or the restart would
    // not be tested under load.
    for (const std::string& server : servers)
        ASSERT_TRUE(clients.WaitAnsweredBy(server, 0, 50, 20s)) << clients.Summary();

    // One instance is taken out at a time while the other carries the traffic. The round ends only
    // when the restarted one is up and has answered clients; going on sooner could leave no server
    // at all.
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::string& server = servers[i];
        SCOPED_TRACE(server);
        // Drain: no new request goes to it, those in flight finish.
        Cli(admin, "set server kovra/" + server + " state drain");
        // Waits for the current sessions to reach 0, since stopping earlier could cut off a
        // request still in flight.
        ASSERT_TRUE(WaitStat(admin, server, 5, "0", 20s))
            << ServerStat(admin, server, 5) << " sessions left";
        EXPECT_EQ(instances[i]->Stop(), 0) << instances[i]->Stderr();
        // The new instance takes over the same two ports, so HAProxy's configuration stays valid.
        // The changed name proves that answers come from the restarted process.
        instances[i] = Instance(ports[i], health[i], server + " again");
        ASSERT_TRUE(instances[i]->Start());
        ASSERT_TRUE(instances[i]->WaitPort(ports[i])) << instances[i]->Stdout();
        Cli(admin, "set server kovra/" + server + " state ready");
        ASSERT_TRUE(WaitStat(admin, server, 18, "UP", 20s)) << ServerStat(admin, server, 18);
        EXPECT_TRUE(clients.WaitAnsweredBy(server + " again", 0, 50, 20s)) << clients.Summary();
    }
    // The clients stop before the instances do, as requests made during the final shutdown would
    // count as failures.
    clients.Stop();
    std::cout << clients.Summary();
    EXPECT_EQ(clients.Failures(), 0) << clients.Summary();
    // HAProxy must have lived through both restarts as one process.
    EXPECT_TRUE(balancer.Running()) << testfs::ReadFile(haproxy_output);
    for (auto& instance : instances) EXPECT_EQ(instance->Stop(), 0) << instance->Stderr();
}
