// dm/lib/socket_factory.cpp: the stream a TLS connection gets once its handshake has
// succeeded.
#include "dm/inc/socket_interface.h"
#include "dm/inc/socket_ssl.h"
#include "dm/inc/socket_ssl_compressed.h"

namespace dm::lib::socket {

Interface *make_ssl_stream(not_null<ssl_st *> ssl, bool compressed) {
    if (compressed) return new SslCompressed(ssl, utils::checked_cast<int>(kStreamBlockSize));
    return new Ssl(ssl, kStreamBlockSize);
}

}  // namespace dm::lib::socket
