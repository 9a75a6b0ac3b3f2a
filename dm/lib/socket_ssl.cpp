// dm/lib/socket_ssl.cpp: the plain TLS stream.
#include "dm/inc/socket_ssl.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "dm/inc/util.h"

namespace dm::lib::socket {

using utils::checked_cast;

namespace {
constexpr const char *kSocketSslSource = "dm/lib/socket_ssl";

// The error code of a failed call, with errno for a failure of the system call below.
void report(SSL *ssl, int rc, int &ssl_error, int &sys_errno) {
    const int saved_errno = errno;
    ssl_error = SSL_get_error(ssl, rc);
    if (ssl_error == SSL_ERROR_SYSCALL) sys_errno = saved_errno;
}
}  // namespace

Ssl::Ssl(not_null<ssl_st *> ssl, std::size_t size)
    : m_p_ssl(ssl), m_receive(std::make_unique<Buffer<std::byte>>(2 * size)) {}

Ssl::~Ssl() {
    DM_SOCKET_ASSERT(m_p_ssl == nullptr);
    if (lib_verbose)
        lib_log_verbose(kSocketSslSource, __LINE__,
                        "\nSsl Stats:\n    Sent:      %14zu\n    Received:  %14zu\n"
                        "    Max Read:  %14zu\n    Max Write: %14zu\n\n",
                        m_sent, m_received, m_max_read, m_max_write);
}

ssl_st *Ssl::ssl() {
    if (m_p_ssl == nullptr) std::terminate();
    return m_p_ssl;
}

ssl_st *Ssl::release_ssl() {
    if (m_p_ssl == nullptr) std::terminate();
    ssl_st *ssl = m_p_ssl;
    m_p_ssl = nullptr;
    return ssl;
}

std::size_t Ssl::buffered() const { return m_receive ? m_receive->size() : 0; }

ConstSpan Ssl::peek() const { return m_receive ? m_receive->data() : ConstSpan(); }

ConstSpan Ssl::begin_get() {
    DM_SOCKET_ASSERT(m_receive != nullptr);
    return m_receive->begin_get();
}

void Ssl::end_get(std::size_t nconsumed) {
    DM_SOCKET_ASSERT(m_receive != nullptr);
    m_receive->end_get(nconsumed);
}

int Ssl::available() { return checked_cast<int>(buffered()); }

int Ssl::write(not_null<const void *> buffer, std::size_t nbuf, int &ssl_error, int &sys_errno) {
    if (nbuf > m_max_write) m_max_write = nbuf;
    SSL *session = ssl();
    ConstSpan range = make_const_span(buffer, nbuf);
    // The whole range in one call: nothing is copied or buffered on the way out. The
    // thread's error queue must be empty for SSL_get_error to tell what this call did.
    ERR_clear_error();
    const int rc = SSL_write(session, range.data(), checked_cast<int>(range.size()));
    if (rc >= 1) {
        m_sent += static_cast<std::size_t>(rc);
        return rc;
    }
    report(session, rc, ssl_error, sys_errno);
    return rc;
}

int Ssl::receive_some(int &ssl_error, int &sys_errno) {
    SSL *session = ssl();
    DM_SOCKET_ASSERT(m_receive != nullptr);
    if (m_receive->size() == m_receive->capacity()) {
        // No room for anything more: nothing a read of the session could bring fits.
        ssl_error = SSL_ERROR_SSL;
        sys_errno = EMSGSIZE;
        return -1;
    }
    Span space = m_receive->begin_put();
    ERR_clear_error();
    const int rc = SSL_read(session, space.data(), checked_cast<int>(space.size()));
    const int saved_errno = errno;
    const std::size_t added = rc > 0 ? static_cast<std::size_t>(rc) : 0;
    m_receive->end_put(added);
    m_received += added;
    if (rc > 0) return checked_cast<int>(buffered());
    errno = saved_errno;
    report(session, rc, ssl_error, sys_errno);
    return rc;
}

int Ssl::fill(std::size_t n, int &ssl_error, int &sys_errno) {
    if (n > m_max_read) m_max_read = n;
    if (m_receive == nullptr || n > m_receive->capacity()) {
        // Asked for more than the buffer can ever hold: no number of reads would do.
        ssl_error = SSL_ERROR_SSL;
        sys_errno = EMSGSIZE;
        return -1;
    }
    if (buffered() < n) {
        const int rc = receive_some(ssl_error, sys_errno);
        if (rc <= 0) return rc;
    }
    return checked_cast<int>(buffered());
}

int Ssl::read(not_null<void *> buffer, std::size_t nbuf, int &ssl_error, int &sys_errno) {
    const int r = fill(nbuf, ssl_error, sys_errno);
    if (r <= 0) return r;
    if (r < checked_cast<int>(nbuf)) {
        // Not all there yet: what arrived stays held for the next call.
        ssl_error = SSL_ERROR_WANT_READ;
        return 0;
    }
    return checked_cast<int>(copy_out(buffer, nbuf));
}

std::size_t Ssl::copy_out(not_null<void *> buffer, std::size_t n) {
    if (n == 0) return 0;
    Span out = make_span(buffer, n);
    if (buffered() < n) throw std::runtime_error("Requested read size cannot be met");
    ConstSpan held = m_receive->begin_get();
    std::memcpy(out.data(), held.data(), n);
    m_receive->end_get(n);
    return n;
}

}  // namespace dm::lib::socket
