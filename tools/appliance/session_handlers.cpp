// tools/appliance/session_handlers.cpp: the messages that open a management session -
// version, authentication attributes, authentication and client identification.
//
// The authentication check is written here from the protocol, on OpenSSL's MD5, rather
// than with the client's digest code, so that a mistake in one is not hidden by the other.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/mi_service.h"
#include "tools/appliance/share_tree.h"

namespace appliance {

namespace {

void get_version(MiService::Call &call, mi_get_version_req &, mi_get_version_rsp &rsp) {
    const Config &config = call.service.config();
    rsp.status = 0;
    rsp.version = static_cast<int32_t>((static_cast<uint32_t>(config.mi_protocol) << 16) |
                                       (static_cast<uint32_t>(config.transport_version) & 0xFFFF));
}

// Issues fresh attribute bytes for this connection; they serve one authentication.
void get_auth_attr(MiService::Call &call, mi_config_get_auth_attr_req &req,
                   mi_config_get_auth_attr_rsp &rsp) {
    if (req.method != MI_AUTH_METHOD_DIGEST) {
        rsp.status = MI_STS_EINVAL;
        return;
    }
    Connection &conn = call.connection;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(conn.attributes),
                   sizeof conn.attributes) != 1) {
        rsp.status = MI_STS_EINTERNAL;
        return;
    }
    conn.challenged = true;
    rsp.status = 0;
    rsp.attr.method = MI_AUTH_METHOD_DIGEST;
    std::memcpy(rsp.attr.attr, conn.attributes, sizeof rsp.attr.attr);
}

// MD5 over the password's first 32 bytes zero-filled to 32, the 64 attribute bytes and
// 32 zero bytes.
bool expected_digest(const std::string &password, const char attributes[64],
                     unsigned char out[16]) {
    unsigned char block[128] = {};
    std::memcpy(block, password.data(), std::min(password.size(), kLoginPasswordLength));
    std::memcpy(block + 32, attributes, 64);
    unsigned int length = 0;
    bool ok = EVP_Digest(block, sizeof block, out, &length, EVP_md5(), nullptr) == 1 &&
              length == 16;
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

void authenticate(MiService::Call &call, mi_authenticate_client_req &req, mi_status_rsp &rsp) {
    Connection &conn = call.connection;
    const Config &config = call.service.config();
    bool challenged = conn.challenged;
    conn.challenged = false;   // the attributes serve one attempt
    conn.authenticated = false;
    rsp.status = MI_STS_EAUTH;
    if (!challenged || req.cred.method != MI_AUTH_METHOD_DIGEST ||
        req.cred.u.digest.user == nullptr || config.user != req.cred.u.digest.user)
        return;
    unsigned char digest[16];
    if (!expected_digest(config.password, conn.attributes, digest)) return;
    if (CRYPTO_memcmp(digest, req.cred.u.digest.digest, sizeof digest) == 0) {
        conn.authenticated = true;
        rsp.status = 0;
    }
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(conn.attributes, sizeof conn.attributes);
}

void identify(MiService::Call &call, mi_client_identify_req &req, MiService::NoBody &) {
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    call.service.appliance().record_identity(
        ClientIdentity{text(req.description), text(req.host), text(req.share)});
}

}  // namespace

void register_session_handlers(MiService &service) {
    service.on(MI_GET_VERSION, get_version);
    service.on(MI_CONFIG_GET_AUTH_ATTR, get_auth_attr);
    service.on(MI_AUTHENTICATE_CLIENT, authenticate);
    service.on(MI_CLIENT_IDENTIFY, identify);
}

}  // namespace appliance
