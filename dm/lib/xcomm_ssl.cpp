// dm/lib/xcomm_ssl.cpp: TLS for the xcomm transport: the endpoint's certificate files and
// TLS context, the client's handshake with its certificate checks, the server's handshake
// in steps, segment I/O through the connection's stream, and closing.
//
// The sessions write through a socket BIO of our own that sends with MSG_NOSIGNAL, as the
// plain path does: a peer that has gone away is an error to report, not a signal to die of.
#include "dm/inc/xcomm_ssl.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "dm/inc/dm_tls.h"
#include "dm/inc/socket_interface.h"
#include "dm/lib/xcomm_internal.h"

using xcomm_detail::SvcText;

namespace {

constexpr size_t kFileNameSize = 1024;

int set_file_name(char **slot, const char *dir, const char *file) {
    if (!*slot) {
        *slot = static_cast<char *>(calloc(1, kFileNameSize));
        if (!*slot) return XCOMM_ERR_NOMEM;
    }
    snprintf(*slot, kFileNameSize, "%s/%s", dir, file);
    return 0;
}

// ---- The socket BIO ---------------------------------------------------------------------

struct SocketBio {
    int sock;
    bool eof;
};

int socket_bio_write(BIO *bio, const char *buf, int len) {
    auto *state = static_cast<SocketBio *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = send(state->sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socket_bio_read(BIO *bio, char *buf, int len) {
    auto *state = static_cast<SocketBio *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(state->sock, buf, static_cast<size_t>(len), 0);
    if (n == 0) state->eof = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long socket_bio_ctrl(BIO *bio, int cmd, long, void *ptr) {
    auto *state = static_cast<SocketBio *>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return state && state->eof ? 1 : 0;
    case BIO_C_GET_FD:
        if (!state) return -1;
        if (ptr) *static_cast<int *>(ptr) = state->sock;
        return state->sock;
    default:
        return 0;
    }
}

int socket_bio_destroy(BIO *bio) {
    delete static_cast<SocketBio *>(BIO_get_data(bio));   // the socket stays open
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD *socket_bio_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "xcomm socket");
        if (m) {
            BIO_meth_set_write(m, socket_bio_write);
            BIO_meth_set_read(m, socket_bio_read);
            BIO_meth_set_ctrl(m, socket_bio_ctrl);
            BIO_meth_set_destroy(m, socket_bio_destroy);
        }
        return m;
    }();
    return method;
}

// A new session on the endpoint's context, bound to the connection's socket.
SSL *new_session(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    BIO_METHOD *method = socket_bio_method();
    if (!method) return nullptr;
    SSL *ssl = SSL_new(endp->ssl_ctx);
    if (!ssl) return nullptr;
    BIO *bio = BIO_new(method);
    SocketBio *state = bio ? new (std::nothrow) SocketBio{fd->sock, false} : nullptr;
    if (!state) {
        BIO_free(bio);
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

// ---- Error texts ------------------------------------------------------------------------

std::string error_text(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Logs each queued error of the crypto library as (function, file, code, text).
void log_queued_errors() {
    const char *file = nullptr;
    const char *func = nullptr;
    int line = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, &func, nullptr, nullptr)) != 0)
        XLOG_ERROR("%s: (%s) err=%d:%s\n", func ? func : "", file ? file : "",
                   static_cast<int>(code), error_text(code).c_str());
}

// Logs each queued error with a format taking (ret, code, text); returns the text of the
// last one, or empty when none was queued.
template <class Log>
std::string drain_errors(Log log) {
    std::string last;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        last = error_text(code);
        log(static_cast<int>(code), last.c_str());
    }
    return last;
}

std::string errno_text(int err) {
    char buf[256];
    lib_strerror(err, buf, sizeof buf);
    return buf;
}

const char *protocol_name(int version, char *buf, size_t size) {
    switch (version) {
    case TLS1_VERSION:
        return "TLS 1.0";
    case TLS1_1_VERSION:
        return "TLS 1.1";
    case TLS1_2_VERSION:
        return "TLS 1.2";
    case TLS1_3_VERSION:
        return "TLS 1.3";
    default:
        snprintf(buf, size, "OpenSSL protocol version %d", version);
        return buf;
    }
}

// A certificate's name as one line.
std::string name_line(X509_NAME *name) {
    char buf[512];
    if (!name || !X509_NAME_oneline(name, buf, sizeof buf)) return "";
    return buf;
}

// The host a client checks the server's certificate against: the host part of the name
// it is connecting to ("port@host", "service@host" or "host"), or the address it reached
// when that name has none.
std::string peer_host(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
    const char *name = endp->name;
    const char *at = strchr(name, '@');
    std::string host = at ? at + 1 : name;
    if (host.empty()) host = xcomm_svc_ip_address(&fd->remote);
    return host;
}

// Makes the handshake check the server certificate's name or address against host.
bool set_host_check(SSL *ssl, const std::string &host) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

int verify_cert(xcomm_endp_t *endp, SSL *ssl) {
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) {
        XLOG_ERROR("%s: unable to get peer certificate\n", __func__);
        return XCOMM_ERR_AUTH;
    }
    int rc = 0;
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
        XLOG_ERROR("%s: Certificate doesn't verify: %d:%s\n", __func__, static_cast<int>(result),
                   X509_verify_cert_error_string(result));
        rc = XCOMM_ERR_AUTH;
    } else if (endp->ssl_verify_mode == 2) {
        EVP_PKEY *key = X509_get_pubkey(cert);
        const int ret = key ? X509_verify(cert, key) : -1;
        EVP_PKEY_free(key);
        if (ret <= 0) {
            XLOG_ERROR("%s: invalid signature on certificate, ret=%d\n", __func__, ret);
            rc = XCOMM_ERR_AUTH;
        }
    }
    if (rc == 0 && lib_verbose) {
        X509_NAME *subject = X509_get_subject_name(cert);
        char common_name[256] = "";
        if (X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name) < 0)
            common_name[0] = '\0';
        char start[64], end[64];
        xcomm_ssl_time_text(X509_get0_notBefore(cert), start);
        xcomm_ssl_time_text(X509_get0_notAfter(cert), end);
        XLOG_VERBOSE("%s: subject=%s\n", __func__, name_line(subject).c_str());
        XLOG_VERBOSE("%s: Certificate Common Name (%s)\n", __func__, common_name);
        XLOG_VERBOSE("%s: issuer=%s\n", __func__, name_line(X509_get_issuer_name(cert)).c_str());
        XLOG_VERBOSE("%s: startdate=\"%s\", enddate=\"%s\"\n", __func__, start, end);
    }
    X509_free(cert);
    return rc;
}

// The stream of a connection whose handshake has succeeded.
int make_stream(xcomm_fd_t *fd) {
    fd->stream = dm::lib::socket::make_ssl_stream(fd->ssl, fd->compress != 0);
    if (!fd->stream) {
        XLOG_ERROR("%s: no TLS stream for this connection (compression %d)\n", __func__,
                   fd->compress);
        return XCOMM_ERR_AUTH;
    }
    return 0;
}

bool is_client(const xcomm_endp_t *endp) { return !(endp->state & XCOMM_ENDP_LISTENING); }

// The reason text of a stream read or write that failed with ssl_error; the queued errors
// of an SSL_ERROR_SSL are logged first, each with the call's name.
std::string failure_reason(const char *call, int rc, int ssl_error, int sys_errno) {
    const char *name = ssl_error == SSL_ERROR_SSL       ? "SSL_ERROR_SSL"
                       : ssl_error == SSL_ERROR_SYSCALL ? "SSL_ERROR_SYSCALL"
                                                        : "SSL_ERROR_ZERO_RETURN";
    if (ssl_error == SSL_ERROR_SSL)
        drain_errors([&](int code, const char *text) {
            XLOG_ERROR("%s failed, ret=%d, err=%d:%s\n", call, rc, code, text);
        });
    const std::string what = sys_errno || ssl_error == SSL_ERROR_ZERO_RETURN
                                 ? errno_text(sys_errno)
                                 : "remote connection closed by peer";
    return std::string(name) + ": " + std::to_string(sys_errno) + ":" + what;
}

// Whether the socket is ready for events right now: 1 ready, 0 not, -1 failed (errno).
int ready_now(int sock, short events) {
    struct pollfd p = {sock, events, 0};
    int ready;
    while ((ready = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready;
}

// True when the stream already holds the whole of the first segment a read asks for.
bool stream_serves_first_read(dm::lib::socket::Interface *stream, const struct msghdr *mh) {
    for (size_t i = 0; i < mh->msg_iovlen; ++i) {
        const size_t len = mh->msg_iov[i].iov_len;
        if (len == 0) continue;
        const size_t piece = std::min(len, dm::lib::socket::kStreamBlockSize);
        return static_cast<size_t>(stream->available()) >= piece;
    }
    return false;
}

// The opening of a segment call: its trace line, then the TLS stream. A session whose
// handshake never finished has none and carries no data: NULL, with ENOTCONN in *error.
dm::lib::socket::Interface *segment_stream(const char *fn, xcomm_endp_t *endp, xcomm_fd_t *fd,
                                           struct msghdr *mh, int *error) {
    assert(endp);
    assert(fd);
    assert(mh);
    assert(error);
    XLOG_TRACE("Entering %s\n", fn);
    if (!fd->stream) *error = ENOTCONN;
    return fd->stream;
}

// Moves a message's segments in pieces of at most a stream block, what the stream's buffer
// holds: the compressing stream takes no more in one write, and reads a piece all or nothing.
// `move` (where, how many bytes, the bytes moved before) answers how many it moved to go on,
// or 0 to end the call with the result it stored in *outcome. Answers the bytes moved when
// all of them went.
template <typename Move>
int move_pieces(const struct msghdr *mh, Move move) {
    int total = 0;
    for (size_t i = 0; i < mh->msg_iovlen; ++i) {
        char *base = static_cast<char *>(mh->msg_iov[i].iov_base);
        const size_t len = mh->msg_iov[i].iov_len;
        for (size_t at = 0; at < len;) {
            const size_t piece = std::min(len - at, dm::lib::socket::kStreamBlockSize);
            int outcome = 0;
            const int moved = move(base + at, piece, total, &outcome);
            if (moved <= 0) return outcome;
            at += static_cast<size_t>(moved);
            total += moved;
        }
    }
    return total;
}

}  // namespace

// ---- Configuration and context ------------------------------------------------------------

int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp, bool compress) {
    assert(dir);
    assert(endp);
    int rc = set_file_name(&endp->ssl_ca_file, dir, "cacert.pem");
    if (rc == 0) rc = set_file_name(&endp->ssl_cert_file, dir, "cert.pem");
    if (rc == 0) rc = set_file_name(&endp->ssl_key_file, dir, "key.pem");
    // A revocation list beside them is used when it is there.
    if (rc == 0) {
        std::string crl = std::string(dir) + "/crl.pem";
        if (access(crl.c_str(), F_OK) == 0) {
            rc = set_file_name(&endp->ssl_crl_file, dir, "crl.pem");
        } else {
            free(endp->ssl_crl_file);
            endp->ssl_crl_file = nullptr;
        }
    }
    if (rc < 0) return rc;
    endp->ssl_flags = compress ? XCOMM_SSL_CONFIGURED | XCOMM_SSL_COMPRESS : XCOMM_SSL_CONFIGURED;
    endp->ssl_verify_mode = 1;
    return 0;
}

void xcomm_ssl_release_config(xcomm_endp_t *endp) {
    for (char **name : {&endp->ssl_ca_file, &endp->ssl_cert_file, &endp->ssl_key_file,
                        &endp->ssl_crl_file}) {
        free(*name);
        *name = nullptr;
    }
    // Sessions hold their own reference to the context; the endpoint's goes with it.
    SSL_CTX_free(endp->ssl_ctx);
    endp->ssl_ctx = nullptr;
}

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
    assert(endp);
    static std::once_flag version_logged;
    std::call_once(version_logged, [] {
        XLOG_VERBOSE("%s %s\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
    });
    const char *fn = __func__;
    ERR_clear_error();

    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    auto fail = [&]() {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return XCOMM_ERR_AUTH;
    };
    if (!ctx) {
        XLOG_ERROR("SSL_CTX_new TLS_method failed\n");
        return fail();
    }
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        XLOG_ERROR("SSL_CTX_set_min_proto_version failed\n");
        return fail();
    }
    if (SSL_CTX_set_cipher_list(ctx, "AES256-SHA256") != 1) {
        XLOG_ERROR("SSL_CTX_set_cipher_list failed\n");
        return fail();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Writes on a non-blocking socket may end part-way and resume from where the transport
    // has got to; sessions are never resumed, so a server sends no tickets.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_num_tickets(ctx, 0);

    if (!endp->ssl_cert_file || !endp->ssl_cert_file[0]) {
        XLOG_ERROR("%s: SSL certificate file not specified\n", fn);
        return fail();
    }
    if (SSL_CTX_use_certificate_file(ctx, endp->ssl_cert_file, SSL_FILETYPE_PEM) != 1) {
        log_queued_errors();
        XLOG_ERROR("%s: Can't read SSL certificate file %s\n", fn, endp->ssl_cert_file);
        return fail();
    }
    if (!endp->ssl_key_file || !endp->ssl_key_file[0]) {
        XLOG_ERROR("%s: SSL key file not specified\n", fn);
        return fail();
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, endp->ssl_key_file, SSL_FILETYPE_PEM) != 1) {
        log_queued_errors();
        XLOG_ERROR("%s: Can't read SSL keyfile %s\n", fn, endp->ssl_key_file);
        return fail();
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        log_queued_errors();
        XLOG_ERROR("%s: SSL Key and Certificate don't match\n", fn);
        return fail();
    }
    if (endp->ssl_crl_file && endp->ssl_crl_file[0]) {
        const char *crl_file = endp->ssl_crl_file;
        BIO *in = BIO_new(BIO_s_file());
        if (!in) {
            XLOG_ERROR("%s: BIO_new failed\n", fn);
            return fail();
        }
        X509_CRL *crl = nullptr;
        int crl_rc = 0;
        X509_STORE *store = nullptr;
        if (BIO_read_filename(in, crl_file) <= 0) {
            XLOG_ERROR("%s: BIO_read_filename %s failed\n", fn, crl_file);
            crl_rc = -1;
        } else if (!(store = SSL_CTX_get_cert_store(ctx))) {
            XLOG_ERROR("%s: SSL_CTX_get_cert_store %s failed\n", fn, crl_file);
            crl_rc = -1;
        } else if (!(crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr))) {
            XLOG_ERROR("%s: PEM_read_bio_X509_CRL %s failed\n", fn, crl_file);
            crl_rc = -1;
        } else if (X509_STORE_add_crl(store, crl) != 1) {
            XLOG_ERROR("%s: X509_STORE_add_crl %s failed\n", fn, crl_file);
            crl_rc = -1;
        } else {
            X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new();
            if (!param) {
                XLOG_ERROR("%s: X509_VERIFY_PARAM_new %s failed\n", fn, crl_file);
                crl_rc = -1;
            } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1 ||
                       SSL_CTX_set1_param(ctx, param) != 1) {
                XLOG_ERROR("%s: X509_VERIFY_PARAM_set_flags %s failed\n", fn, crl_file);
                crl_rc = -1;
            }
            X509_VERIFY_PARAM_free(param);
        }
        X509_CRL_free(crl);
        BIO_free(in);
        if (crl_rc < 0) return fail();
    }
    if (!endp->ssl_ca_file || !endp->ssl_ca_file[0]) {
        XLOG_ERROR("%s: SSL CA certificate not specified\n", fn);
        return fail();
    }
    if (SSL_CTX_load_verify_locations(ctx, endp->ssl_ca_file, nullptr) != 1) {
        log_queued_errors();
        XLOG_ERROR("%s: Can't read SSL CA certificate %s\n", fn, endp->ssl_ca_file);
        return fail();
    }
    XLOG_VERBOSE("SSL TLS ctx initialized OK\n");
    SSL_CTX_free(endp->ssl_ctx);
    endp->ssl_ctx = ctx;
    return 0;
}

// ---- Handshakes ---------------------------------------------------------------------------

int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    assert(endp);
    assert(fd);
    if (!endp->ssl_ctx) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc < 0) {
            XLOG_ERROR("%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", __func__,
                       endp->ssl_key_file ? endp->ssl_key_file : "NULL", rc);
            return rc;
        }
    }
    SvcText remote(&fd->remote);
    XLOG_VERBOSE("%s: attempt SSL connection to %s\n", __func__, remote.c_str());

    ERR_clear_error();
    SSL *ssl = new_session(endp, fd);
    if (!ssl) {
        unsigned long code = ERR_get_error();
        XLOG_ERROR("SSL_new failed, err=%d:%s\n", static_cast<int>(code), error_text(code).c_str());
        return XCOMM_ERR_AUTH;
    }
    fd->ssl = ssl;

    // Besides the chain, the certificate must name the host we meant to reach.
    if (dm_get_tls_host_check()) {
        const std::string host = peer_host(endp, fd);
        if (host.empty() || !set_host_check(ssl, host)) {
            XLOG_ERROR("%s: cannot check the server certificate against host '%s'\n", __func__,
                       host.c_str());
            ERR_clear_error();
            return XCOMM_ERR_AUTH;
        }
    }

    ERR_clear_error();
    const int ret = SSL_connect(ssl);
    if (ret != 1) {
        const int err = SSL_get_error(ssl, ret);
        const int saved_errno = errno;
        std::string reason;
        if (err == SSL_ERROR_SSL) {
            reason = drain_errors([&](int code, const char *text) {
                XLOG_ERROR("SSL_connect failed, ret=%d, err=%d:%s\n", ret, code, text);
            });
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                reason += std::string(": ") + X509_verify_cert_error_string(verify);
        } else if (err == SSL_ERROR_SYSCALL) {
            reason = saved_errno ? "SSL_ERROR_SYSCALL: " + errno_text(saved_errno)
                                 : "SSL_ERROR_SYSCALL remote connection closed\n";
        } else {
            reason = error_text(static_cast<unsigned long>(err));
        }
        XLOG_ERROR("SSL_connect to %s failed, ret=%d, err=%d:%s\n", remote.c_str(), ret, err,
                   reason.c_str());
        ERR_clear_error();
        return XCOMM_ERR_AUTH;
    }
    int rc = verify_cert(endp, ssl);
    if (rc == 0) rc = make_stream(fd);
    if (rc < 0) return rc;
    if (lib_verbose) {
        char buf[64];
        XLOG_VERBOSE("%s: %s %s OK\n", __func__, remote.c_str(),
                     protocol_name(SSL_version(ssl), buf, sizeof buf));
    }
    return 0;
}

int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    assert(endp);
    assert(fd);
    XLOG_VERBOSE("%s: process SSL_accept, fd=%p, ssl=%p\n", __func__, static_cast<void *>(fd),
                 static_cast<void *>(fd->ssl));
    if (!endp->ssl_ctx) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc < 0) {
            XLOG_ERROR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                       endp->ssl_key_file ? endp->ssl_key_file : "NULL", rc);
            return rc;
        }
    }
    ERR_clear_error();
    if (!fd->ssl) {
        fd->ssl = new_session(endp, fd);
        if (!fd->ssl) {
            unsigned long code = ERR_get_error();
            XLOG_ERROR("SSL_new fd=%p, failed, err=%d:%s\n", static_cast<void *>(fd),
                       static_cast<int>(code), error_text(code).c_str());
            return XCOMM_ERR_AUTH;
        }
    }
    SSL *ssl = fd->ssl;
    const int ret = SSL_accept(ssl);
    if (ret == 1) {
        int rc = make_stream(fd);
        if (rc < 0) return rc;
        XLOG_VERBOSE("%s: SSL_accept fd=%p, complete\n", __func__, static_cast<void *>(fd));
        return 0;
    }
    const int err = SSL_get_error(ssl, ret);
    const int saved_errno = errno;
    std::string reason;
    switch (err) {
    case SSL_ERROR_SSL:
        reason = drain_errors([&](int code, const char *text) {
            XLOG_ERROR("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void *>(fd),
                       ret, code, text);
        });
        break;
    case SSL_ERROR_SYSCALL:
        reason = saved_errno ? "SSL_ERROR_SYSCALL " + std::to_string(saved_errno) + ":" +
                                   errno_text(saved_errno)
                             : "SSL_ERROR_SYSCALL remote connection closed\n";
        break;
    case SSL_ERROR_ZERO_RETURN:
        reason = error_text(static_cast<unsigned long>(err));
        break;
    default:
        XLOG_VERBOSE("%s: SSL_accept fp=%p, not complete, retry later\n", __func__,
                     static_cast<void *>(fd));
        return XCOMM_ERR_NOMSG;
    }
    XLOG_WARNING("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void *>(fd), ret,
                 err, reason.c_str());
    ERR_clear_error();
    return XCOMM_ERR_AUTH;
}

// ---- Segment I/O --------------------------------------------------------------------------

int xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct msghdr *mh, int flags, int *error) {
    const char *fn = __func__;
    dm::lib::socket::Interface *stream = segment_stream(fn, endp, fd, mh, error);
    if (!stream) return XCOMM_ERR_RCV;
    // A client that must not block looks at the socket first, unless the stream already
    // holds what the first read asks for (bytes that came in with an earlier record).
    if (is_client(endp) && (flags & MSG_DONTWAIT) && !stream_serves_first_read(stream, mh)) {
        const int ready = ready_now(fd->sock, POLLIN);
        if (ready < 0) return XCOMM_ERR_NOCONN;
        if (ready == 0) {
            *error = EAGAIN;
            return XCOMM_ERR_RCV;
        }
    }

    int reads = 0;
    const int result = move_pieces(mh, [&](char *at, size_t length, int total, int *outcome) {
        int ssl_error = 0;
        int sys_errno = 0;
        int rc;
        try {
            rc = stream->read(at, length, ssl_error, sys_errno);
        } catch (const std::exception &e) {
            XLOG_ERROR("%s: TLS stream read failed, fd=%p, sock=%d: %s\n", fn,
                       static_cast<void *>(fd), fd->sock, e.what());
            *error = EIO;
            *outcome = XCOMM_ERR_RCV;
            return 0;
        }
        ++reads;
        if (rc > 0) return rc;
        switch (ssl_error) {
        case 0:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            *error = EAGAIN;
            *outcome = total > 0 ? total : XCOMM_ERR_RCV;
            return 0;
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
        case SSL_ERROR_ZERO_RETURN: {
            *error = sys_errno;
            const std::string reason = failure_reason("SSL_read", rc, ssl_error, sys_errno);
            if (rc < 0) {
                XLOG_ERROR("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn,
                           static_cast<void *>(fd), fd->sock, rc, ssl_error, reason.c_str());
                if (*error == 0) *error = EINVAL;
                *outcome = XCOMM_ERR_RCV;
            } else {
                if (lib_verbose)
                    XLOG_DEBUG("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn,
                               static_cast<void *>(fd), fd->sock, rc, ssl_error, reason.c_str());
                *outcome = total;   // 0: the peer has closed
            }
            ERR_clear_error();
            return 0;
        }
        default:
            // Nothing a read of this stream should report: a failure. (The held bytes are
            // fewer than asked for, so reading again would only repeat this.)
            *error = sys_errno ? sys_errno : EIO;
            *outcome = total > 0 ? total : XCOMM_ERR_RCV;
            return 0;
        }
    });
    XLOG_TRACE("Exiting %s, reads=%d, rc=%d\n", fn, reads, result);
    return result;
}

int xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct msghdr *mh, int flags, int *error) {
    const char *fn = __func__;
    dm::lib::socket::Interface *stream = segment_stream(fn, endp, fd, mh, error);
    if (!stream) return XCOMM_ERR_SEND;
    if (is_client(endp) && (flags & MSG_DONTWAIT)) {
        // poll, not select: a process with many files may hand us a descriptor above
        // what a select set can hold.
        const int ready = ready_now(fd->sock, POLLOUT);
        if (ready < 0) {
            int err = errno;
            XLOG_ERROR("%s: select failed: %d:%s\n", fn, err, errno_text(err).c_str());
            *error = err;
            return XCOMM_ERR_SEND;
        }
        if (ready == 0) {
            *error = EAGAIN;
            return XCOMM_ERR_SEND;
        }
    }

    // A retry after a stop starts at the same place, so it offers the same piece again.
    int writes = 0;
    const int result = move_pieces(mh, [&](char *at, size_t length, int total, int *outcome) {
        int ssl_error = 0;
        int sys_errno = 0;
        const int rc = stream->write(at, length, ssl_error, sys_errno);
        ++writes;
        if (rc > 0) {
            // A write that ended part-way resumes at the next call, from where it stopped.
            if (static_cast<size_t>(rc) < length) {
                *outcome = total + rc;
                return 0;
            }
            return rc;
        }
        switch (ssl_error) {
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
        case SSL_ERROR_ZERO_RETURN: {
            const std::string reason = failure_reason("SSL_write", rc, ssl_error, sys_errno);
            // A session that can no longer write fails the message, whatever the count.
            XLOG_ERROR("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn,
                       static_cast<void *>(fd), fd->sock, rc, ssl_error, reason.c_str());
            *error = sys_errno ? sys_errno : (ssl_error == SSL_ERROR_ZERO_RETURN ? EPIPE : EINVAL);
            *outcome = XCOMM_ERR_SEND;
            ERR_clear_error();
            return 0;
        }
        default:
            // Nothing written now (the socket is full, or the session must read first): the
            // send handler comes back when the socket is writable.
            XLOG_TRACE("%s: SSL_write stopped, fd=%p, sock=%d, ret=%d, err=%d\n", fn,
                       static_cast<void *>(fd), fd->sock, rc, ssl_error);
            *error = EAGAIN;
            *outcome = total > 0 ? total : XCOMM_ERR_SEND;
            return 0;
        }
    });
    XLOG_TRACE("Exiting %s, writes=%d, rc=%d\n", fn, writes, result);
    return result;
}

// ---- Closing --------------------------------------------------------------------------------

void xcomm_ssl_close(xcomm_fd_t *fd, int without_notify) {
    assert(fd);
    SSL *ssl = fd->ssl;
    if (!ssl) return;
    // Only a session that finished its handshake has a peer to tell.
    if (!without_notify && fd->stream && SSL_is_init_finished(ssl)) {
        ERR_clear_error();
        const int ret = SSL_shutdown(ssl);
        if (ret < 0) {
            const int err = SSL_get_error(ssl, ret);
            drain_errors([&](int code, const char *text) {
                XLOG_ERROR("SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, code, text);
            });
            XLOG_ERROR("SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, err,
                       error_text(static_cast<unsigned long>(err)).c_str());
        }
    }
    if (fd->stream) {
        fd->stream->release_ssl();
        delete fd->stream;
        fd->stream = nullptr;
    }
    SSL_free(ssl);
    fd->ssl = nullptr;
    ERR_clear_error();
}

void xcomm_ssl_time_text(const ASN1_TIME *time, char buf[64]) {
    buf[0] = '\0';
    if (!time) return;
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem) return;
    if (ASN1_TIME_print(mem, time) == 1) {
        int n = BIO_read(mem, buf, 63);
        buf[n > 0 ? n : 0] = '\0';
    }
    BIO_free(mem);
}
