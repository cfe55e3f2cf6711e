#pragma once
// HTTPS for tests: a self-signed certificate made with the openssl command at test time (no
// key material lives in the repository), and a small blocking TLS client over loopback that
// sends raw requests and parses the answers, every wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/TempTree.h"

namespace testtls {

// A certificate for "localhost" and its key (P-256: made in milliseconds), and a second key
// that is not the certificate's, written into `tree` as cert.pem, key.pem and other-key.pem.
struct Certificate {
    std::string certificate;
    std::string key;
    std::string other_key;
    bool ok = false;
};

// A certificate for the subject alternative names `names` ("DNS:a.test,DNS:*.b.test") and
// its key, written into `tree` as <stem>.pem and <stem>-key.pem; empty paths when the openssl
// command fails.
inline std::pair<std::string, std::string> MakeCertificateFor(const TempTree& tree,
                                                              const std::string& stem,
                                                              const std::string& names) {
    const std::string certificate = tree.Path(stem + ".pem");
    const std::string key = tree.Path(stem + "-key.pem");
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        stem + " -addext subjectAltName=" + names + " -keyout '" + key + "' -out '" + certificate +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return {certificate, key};
}

inline Certificate MakeCertificate(const TempTree& tree) {
    Certificate made;
    made.certificate = tree.Path("cert.pem");
    made.key = tree.Path("key.pem");
    made.other_key = tree.Path("other-key.pem");
    const std::string request =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
        made.key + "' -out '" + made.certificate + "' >/dev/null 2>&1";
    const std::string other =
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 "
        "-out '" +
        made.other_key + "' >/dev/null 2>&1";
    made.ok = std::system(request.c_str()) == 0 && std::system(other.c_str()) == 0;
    return made;
}

struct ClientOptions {
    int min_version = TLS1_VERSION;
    int max_version = TLS1_3_VERSION;
    // The TLS 1.2 cipher list offered.
    std::string ciphers = "ALL:@SECLEVEL=0";
    // ALPN protocols offered, in wire form (length-prefixed names); empty offers none.
    std::string alpn = std::string("\x08http/1.1", 9);
    // The client socket's receive buffer (0: the system's), set before connecting so that the
    // window offered to the server is small too.
    int receive_buffer = 0;
    // The certificate the server must present (verified as its own authority); empty
    // verifies nothing.
    std::string trust;
    // The server name sent (SNI); empty sends none.
    std::string server_name = "localhost";
    // The key-exchange groups offered ("X25519:P-256"); empty offers the library's defaults.
    std::string groups;
    // A session to resume (from Session() of an earlier connection); not owned.
    SSL_SESSION* resume = nullptr;
    // Called once the TCP connection stands, before the handshake begins (a test that stops
    // the server in between).
    std::function<void()> after_connect;
};

// One TLS connection to 127.0.0.1:`port`. The handshake runs in the constructor; Ok() says
// whether it succeeded, Error() why not.
class Connection {
  public:
    Connection(int port, const ClientOptions& options = ClientOptions(),
               testhttp::milliseconds timeout = testhttp::milliseconds(10000)) {
        context_ = SSL_CTX_new(TLS_client_method());
        if (!context_) return;
        // Old versions must be offered for real, so that the server is the one to refuse.
        SSL_CTX_set_security_level(context_, 0);
        SSL_CTX_set_cipher_list(context_, options.ciphers.c_str());
        SSL_CTX_set_min_proto_version(context_, options.min_version);
        SSL_CTX_set_max_proto_version(context_, options.max_version);
        if (!options.alpn.empty()) {
            SSL_CTX_set_alpn_protos(context_,
                                    reinterpret_cast<const unsigned char*>(options.alpn.data()),
                                    static_cast<unsigned>(options.alpn.size()));
        }
        if (!options.trust.empty()) {
            SSL_CTX_load_verify_locations(context_, options.trust.c_str(), nullptr);
            SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (options.receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                         sizeof options.receive_buffer);
        }
        // Every blocking step ends after `timeout`: a server that never answers fails the
        // test instead of hanging it.
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (!testhttp::ConnectLoopback(fd_, port)) return;
        if (!options.groups.empty()) SSL_CTX_set1_groups_list(context_, options.groups.c_str());
        if (options.after_connect) options.after_connect();
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (!options.server_name.empty())
            SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
        if (options.resume) SSL_set_session(ssl_, options.resume);
        if (!options.trust.empty()) SSL_set1_host(ssl_, "localhost");
        ERR_clear_error();
        ok_ = SSL_connect(ssl_) == 1;
        if (!ok_) {
            const unsigned long code = ERR_get_error();
            const char* reason = code ? ERR_reason_error_string(code) : nullptr;
            error_ = reason ? reason : "connection ended";
            ERR_clear_error();
        }
    }
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    // The negotiated version ("TLSv1.3") and application protocol ("" when none).
    std::string Version() const { return ok_ ? SSL_get_version(ssl_) : ""; }
    std::string Protocol() const {
        const unsigned char* name = nullptr;
        unsigned length = 0;
        if (ok_) SSL_get0_alpn_selected(ssl_, &name, &length);
        return name ? std::string(reinterpret_cast<const char*>(name), length) : "";
    }
    std::string Cipher() const { return ok_ ? SSL_get_cipher_name(ssl_) : ""; }
    // The common name of the certificate the server presented.
    std::string PeerName() const {
        if (!ok_) return "";
        X509* peer = SSL_get1_peer_certificate(ssl_);
        if (!peer) return "";
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }
    // Whether the handshake resumed the session it was given.
    bool Resumed() const { return ok_ && SSL_session_reused(ssl_) == 1; }
    // The session to resume later (its ticket arrives with the first answer under TLS 1.3);
    // the caller frees it with SSL_SESSION_free.
    // OpenSSL keeps a session resumable only from a connection that was shut down, so this
    // connection counts as such from now on (nothing is sent).
    SSL_SESSION* Session() const {
        if (!ok_) return nullptr;
        SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN);
        return SSL_get1_session(ssl_);
    }
    int Fd() const { return fd_; }

    bool Send(std::string_view data) {
        while (ok_ && !data.empty()) {
            std::size_t put = 0;
            if (SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1) return false;
            data.remove_prefix(put);
        }
        return ok_ && data.empty();
    }

    // One response, as testhttp::Connection::Read gives it; nullopt when the connection ends
    // or the socket's timeout passes first.
    std::optional<testhttp::Response> Read(bool head = false) {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return std::nullopt;
        }
        const std::string head_text = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        testhttp::Response response;
        const std::size_t line_end = head_text.find("\r\n");
        const std::string status_line = head_text.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        response.version = status_line.substr(0, 8);
        response.status = std::stoi(status_line.substr(9, 3));
        for (std::size_t at = line_end + 2; at < head_text.size();) {
            const std::size_t next = head_text.find("\r\n", at);
            const std::string line = head_text.substr(at, next - at);
            at = next + 2;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace(testhttp::Lower(line.substr(0, colon)), value);
        }
        if (head || response.status < 200 || response.status == 204 || response.status == 304)
            return response;
        const std::size_t length = std::stoul(response.Header("content-length"));
        while (pending_.size() < length) {
            if (!Fill()) return std::nullopt;
        }
        response.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return response;
    }

    // Reads one piece (at most a record) of what comes, kept for Read; false when nothing came
    // before the socket's timeout or the connection ended.
    bool ReadSome() { return Fill(); }
    std::size_t Received() const { return pending_.size(); }
    // Everything received and not yet taken by Read, as it came.
    const std::string& Bytes() const { return pending_; }

    // True when the server ends the connection (close_notify, end of stream or reset) before
    // the socket's timeout passes; what arrives meanwhile is kept for Read.
    bool WaitClosed() {
        while (Fill()) {
        }
        return closed_;
    }

  private:
    bool Fill() {
        if (!ok_ || closed_) return false;
        char buffer[16384];
        std::size_t got = 0;
        ERR_clear_error();
        const int returned = SSL_read_ex(ssl_, buffer, sizeof buffer, &got);
        if (returned == 1) {
            pending_.append(buffer, got);
            return true;
        }
        const int error = SSL_get_error(ssl_, returned);
        const bool timed_out =
            error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
        ERR_clear_error();
        if (!timed_out && error != SSL_ERROR_WANT_READ) closed_ = true;
        return false;
    }

    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    std::string error_;
    std::string pending_;
};

}  // namespace testtls
