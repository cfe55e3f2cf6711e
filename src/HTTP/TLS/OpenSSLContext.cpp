#include "HTTP/TLS/OpenSSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "HTTP/TLS/OpenSSLConnection.h"
#include "HTTP/TLS/OpenSSLTicketKeys.h"

namespace HTTP {

namespace {

// ECDHE for forward secrecy, AEAD ciphers only (TLS 1.2; TLS 1.3 has only such suites).
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr const char* kEncryptedKey = "the key is encrypted; only an unencrypted key can be read";

// The first reason OpenSSL queued (the most specific one), in words a reader of the error line
// understands; the queue is left empty.
std::string OpenSSLReason(std::string_view what) {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    const char* reason = first ? ERR_reason_error_string(first) : nullptr;
    const std::string text = reason ? reason : "unknown error";
    // OpenSSL 3 says "unsupported" when no reader of keys recognises the data.
    if (text == "no start line" || text == "unsupported")
        return "no PEM " + std::string(what) + " found";
    if (text == "bad end line" || text == "bad base64 decode" || text == "bad end of line")
        return "broken PEM data (" + text + ")";
    if (text == "bad decrypt" || text == "bad password read" ||
        text == "problems getting password" || text == "interrupted or cancelled")
        return kEncryptedKey;
    return "not a usable PEM " + std::string(what) + " (" + text + ")";
}

// Whether the PEM file `path` holds an encrypted private key, in PKCS#8 form or with the
// older "Proc-Type: 4,ENCRYPTED" header. Read with the empty pass phrase, such a key is now
// and then (about one in 200) decrypted into bytes that merely fail to parse, and OpenSSL's
// reason then speaks of no encryption: the file itself says what it is.
bool HoldsEncryptedKey(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// ALPN: the server's order, h2 first when the server speaks it (the callback's argument is
// then non-null), then HTTP/1.1. A client that offers only others gets the fatal alert the
// protocol asks for rather than an answer it would not understand.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* offered, unsigned int offered_length, void* http2) {
    static constexpr unsigned char kH2[] = {'h', '2'};
    static constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    auto find = [&](const unsigned char* name, unsigned int name_length) {
        unsigned int at = 0;
        while (at < offered_length) {
            const unsigned int length = offered[at];
            if (length == 0 || length > offered_length - at - 1) return false;
            if (length == name_length && std::memcmp(offered + at + 1, name, length) == 0) {
                *out = offered + at + 1;
                *out_length = static_cast<unsigned char>(length);
                return true;
            }
            at += 1 + length;
        }
        return false;
    };
    if (http2 && find(kH2, sizeof kH2)) return SSL_TLSEXT_ERR_OK;
    if (find(kHTTP11, sizeof kHTTP11)) return SSL_TLSEXT_ERR_OK;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Any non-null address tells SelectProtocol that h2 is offered.
bool kOfferH2 = true;

// A key that needs a pass phrase is refused instead of a prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// Key exchange over the groups the best-kept servers offer, each cheap to compute: a client
// cannot make a handshake cost more by asking for P-521, X448 or a finite field.
constexpr const char* kGroups = "X25519:P-256:P-384";

// The index under which each SSL_CTX finds the OpenSSLContext it belongs to.
int OwnerIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Server name indication: the connection moves to the context whose certificate names the
// host the client asked for. An unknown or missing name keeps the default certificate.
int ChooseCertificate(SSL* ssl, int*, void*) {
    const auto* owner =
        static_cast<const OpenSSLContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), OwnerIndex()));
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (owner && name) {
        SSL_CTX* chosen = owner->ForServerName(name);
        if (chosen != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, chosen);
    }
    return SSL_TLSEXT_ERR_OK;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The DNS names of the certificate in use by `context`: its subject alternative names, or its
// common name when it has none.
std::vector<std::string> CertificateNames(SSL_CTX* context) {
    std::vector<std::string> names;
    X509* certificate = SSL_CTX_get0_certificate(context);
    if (certificate == nullptr) return names;
    auto* alternatives = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alternatives) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, i);
            if (entry->type != GEN_DNS) continue;
            const ASN1_STRING* text = entry->d.dNSName;
            names.push_back(
                Lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                       static_cast<std::size_t>(ASN1_STRING_length(text)))));
        }
        GENERAL_NAMES_free(alternatives);
    }
    if (names.empty()) {
        char common[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                      sizeof common) > 0)
            names.push_back(Lower(common));
    }
    return names;
}

// Whether the certificate name `pattern` covers `host` as browsers match: exactly, or a
// leading "*." standing for one whole label (never for none, never for two).
bool NameCovers(std::string_view pattern, std::string_view host) {
    if (pattern == host) return true;
    if (!pattern.starts_with("*.")) return false;
    const std::size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && host.substr(dot) == pattern.substr(1);
}

// One SSL_CTX with the server's settings and the pair `pair`; null with `error` set.
SSL_CTX* NewSiteContext(const HTTPCertificatePair& pair, const std::string& prefix, bool http2,
                        std::string& error) {
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(TLS_server_method());
    if (!native) {
        error = prefix + "certificate " + pair.certificate + ": " + OpenSSLReason("certificate");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_cipher_list(native, kCiphers);
    SSL_CTX_set1_groups_list(native, kGroups);
    // Renegotiation is a way to make the server work without end; tickets resume sessions
    // without a cache of them held here.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // One TLS 1.3 ticket after a full handshake instead of OpenSSL's two: each costs a session
    // encoding, its sealing and a record (about a tenth of a handshake's CPU), and the
    // tickets here are stateless, so one resumes as many connections as a second would.
    SSL_CTX_set_num_tickets(native, 1);
    // Idle connections give their read and write buffers back (about 34 KiB each); a write
    // may go out in parts, from wherever the session keeps the rest.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Each read takes what the socket holds, not a record's 5-byte header and then its body:
    // one read a request instead of two. What it takes beyond a record waits in the session,
    // which OpenSSLConnection::Pending reports.
    SSL_CTX_set_read_ahead(native, 1);
    SSL_CTX_set_alpn_select_cb(native, SelectProtocol, http2 ? &kOfferH2 : nullptr);
    SSL_CTX_set_default_passwd_cb(native, NoPassword);

    auto fail = [&](std::string message) {
        error = std::move(message);
        SSL_CTX_free(native);
        return nullptr;
    };
    if (SSL_CTX_use_certificate_chain_file(native, pair.certificate.c_str()) != 1)
        return fail(prefix + "certificate " + pair.certificate + ": " +
                    OpenSSLReason("certificate"));
    if (SSL_CTX_use_PrivateKey_file(native, pair.certificate_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::string reason = OpenSSLReason("private key");
        if (HoldsEncryptedKey(pair.certificate_key)) reason = kEncryptedKey;
        // A certificate's key that does not match is refused while it is read.
        if (reason.find("key values mismatch") != std::string::npos)
            reason = "does not match the certificate " + pair.certificate;
        return fail(prefix + "certificate_key " + pair.certificate_key + ": " + reason);
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        return fail(prefix + "certificate_key " + pair.certificate_key +
                    ": does not match the certificate " + pair.certificate);
    }
    return native;
}

}  // namespace

std::shared_ptr<const HTTPTLSContext> OpenSSLContext::Make(
    const std::vector<HTTPCertificatePair>& pairs, const std::vector<std::string>& names,
    const HTTPListenOptions& options, std::string& error) {
    std::string fields;
    if (options.hsts > 0)
        fields = "Strict-Transport-Security: max-age=" + std::to_string(options.hsts) + "\r\n";
    std::shared_ptr<OpenSSLContext> context(new OpenSSLContext(std::move(fields)));
    try {
        context->tickets_ = std::make_unique<OpenSSLTicketKeys>(options.ticket_key_rotation);
    } catch (const std::bad_alloc&) {
        error = "certificate: no random bytes for the session-ticket keys";
        return nullptr;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SSL_CTX* native =
            NewSiteContext(pairs[i], i < names.size() ? names[i] : "", options.http2, error);
        if (!native) return nullptr;
        context->sites_.push_back({native, CertificateNames(native)});
        SSL_CTX_set_ex_data(native, OwnerIndex(), context.get());
        // One ticket store for the server: a ticket sealed under one name opens under another.
        context->tickets_->Install(native);
        if (pairs.size() > 1) SSL_CTX_set_tlsext_servername_callback(native, ChooseCertificate);
    }
    return context;
}

OpenSSLContext::~OpenSSLContext() {
    for (const Site& site : sites_) SSL_CTX_free(site.context);
}

SSL_CTX* OpenSSLContext::ForServerName(const char* server_name) const {
    const std::string host = Lower(server_name);
    for (const Site& site : sites_) {
        for (const std::string& name : site.names) {
            if (NameCovers(name, host)) return site.context;
        }
    }
    return sites_.front().context;
}

std::unique_ptr<HTTPTLSConnection> OpenSSLContext::Connect(int fd) const {
    return std::make_unique<OpenSSLConnection>(sites_.front().context, fd);
}

}  // namespace HTTP
