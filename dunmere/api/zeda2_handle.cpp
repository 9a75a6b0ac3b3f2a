// Credentials, handles and sessions of the store client API, and the two calls beside them:
// a file's modification time, and the making of a local store, which this client does not
// offer. A handle's mutex (shared by its session) is held across every network exchange.
#include <stdio.h>
#include <string.h>

#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_select.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_save.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/comline.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_arg.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {


// The API's security-method codes and the store methods they stand for.
struct SecurityMethod {
    uint32_t code;
    uint32_t method;
};
// The TLS row goes with certificate files and the other rows with a password; the calls that
// create credentials and handles enforce that split after the lookup.
constexpr SecurityMethod kSecurityMethods[] = {
    {0x011898F1, DUN_SECURITY_METHOD_NONE},          {0x08A361DC, DUN_SECURITY_METHOD_SHA_AES},
    {0x0D70A169, DUN_SECURITY_METHOD_SHA_NONE},      {0x0B615B7B, DUN_SECURITY_METHOD_SHA256_AES256},
    {0x08B9BD29, DUN_SECURITY_METHOD_SHA256_NONE},   {0x01A2B3C4, DUN_SECURITY_METHOD_TLS_SHA256_AES256},
};
// The one certificate_format that zeda2_credential_create_certificate_files accepts.
constexpr uint32_t kCertificateFormat = 0x034A147F;

// The store method of an API code; DUN_SECURITY_METHOD_UNKNOWN for a code outside the table.
uint32_t store_method(uint32_t code) {
    // The codes are unordered, so the rows are compared one by one: 0x08A361DC gives
    // DUN_SECURITY_METHOD_SHA_AES, while 0 stands in no row and falls through to the unknown
    // method.
    for (const SecurityMethod &row : kSecurityMethods) {
        if (row.code == code) return row.method;
    }
    return DUN_SECURITY_METHOD_UNKNOWN;
}

// The answer to a code that store_method does not know. A known method of the wrong sort, such as
// TLS with a password, gets a different text from the call itself.
zeda2_error_t invalid_security_method(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                         "%s() failed: The 'security_method' argument does not contain a valid security method.",
                         function);
}

// Puts the store credential between two guard words. The wrapper takes it over:
// zeda2_credential_destroy later destroys both.
_zeda2_credential_t *wrap_credential(dun_credential_t *credential) {
    auto *wrapper = static_cast<_zeda2_credential_t *>(trm_mem_alloc(sizeof(_zeda2_credential_t)));
    wrapper->head_guard = ZEDA2_CREDENTIAL_GUARD_HEAD;
    wrapper->credential = credential;
    wrapper->tail_guard = ZEDA2_CREDENTIAL_GUARD_TAIL;
    return wrapper;
}

// Handle states.
enum : int32_t { kCreated = 0, kConnected = 1, kOpened = 2, kConnectionLost = 3, kInError = 4 };

// Socket options of the API and the store's numbers for them.
struct SocketOption {
    int32_t code;
    uint32_t option;
};
// Only these three can be set; 0x049A7BF5, for example, reaches the store as option 7. An unlisted
// code is refused by zeda2_handle_set_socket_option.
constexpr SocketOption kSocketOptions[] = {{0x08FD01AA, 8}, {0x0FC76B2F, 9}, {0x049A7BF5, 7}};

// Stands in a handle's remote_identifier until a server has named itself.
// zeda2_handle_get_remote_identifier recognises that case by comparing with this text, so a server
// that called itself "Unknown" would count as unnamed too.
constexpr char kUnknownIdentifier[] = "Unknown";

// Holds the handle's mutex for a scope, so that the many early returns of the calls below release
// it. It keeps the mutex pointer itself, and unlocking therefore does not read the handle again.
struct HandleLock {
    explicit HandleLock(_zeda2_handle_t *handle) : mutex(handle->mutex) { trm_mutex_lock(mutex); }
    ~HandleLock() { trm_mutex_unlock(mutex); }
    // A copy would unlock the same mutex a second time, so copying is ruled out.
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;
    trm_mutex_t *mutex;
};

// zeda2_check_handle under the global mutex, as the check expects.
zeda2_error_t check_handle(const char *function, const _zeda2_handle_t *handle, char **error_text) {
    // Released again on return. The calls below take the handle's own mutex only after that, so
    // they do not hold the global mutex during a network exchange.
    zeda2_global_lock lock;
    return zeda2_check_handle(function, handle, error_text);
}

zeda2_error_t convert(errstack_t *error, const char *function, char **error_text) {
    // Success is the starting value, and it is what the caller returns unless the conversion sets
    // another status.
    zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
    zeda2_error_from_stack(error, function, &status, error_text);
    return status;
}

// A remote handle over a store credential; `owns` when the handle made the credential itself.
_zeda2_handle_t *make_handle(const char *servername, uint32_t port, const char *serverid,
                             dun_credential_t *credential, bool owns, uint64_t flags) {
    // Builds the handle without touching the network; zeda2_connect does that later from the
    // connect info filled in here. The caller has already checked the names and the credential.
    auto *handle = static_cast<_zeda2_handle_t *>(trm_mem_alloc(sizeof(_zeda2_handle_t)));
    // Fields not set below start as zero.
    memset(handle, 0, sizeof *handle);
    handle->head_guard = ZEDA2_HANDLE_GUARD_HEAD;
    // One mutex serves the handle and its session: zeda2_session_create copies this pointer.
    handle->mutex = trm_mutex_create("ZEDA Handle Remote", false, TRM_MUTEX_LEVEL_ANY);
    dun_connect_info_t *info = dun_connect_info_create();
    info->type = DUN_HANDLE_TYPE_REMOTE;
    rope_set_string(info->host, servername);
    info->port = static_cast<uint16_t>(port);
    info->differencing_protocol = DUN_DNP_VERSION_4;
    rope_set_string(info->virtual_server, serverid);
    // The connect info holds the credential in both cases, owned or borrowed. That is why
    // destroy_handle takes it out again before it destroys the info.
    info->credential = credential;
    handle->connect_info = info;
    handle->owns_credential = owns ? 1 : 0;
    handle->log = log_create(nullptr, nullptr, nullptr);
    handle->handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, zeda2_identity(), nullptr);
    handle->state = kCreated;
    snprintf(handle->remote_identifier, sizeof handle->remote_identifier, "%s", kUnknownIdentifier);
    handle->session_exists = 0;
    handle->creation_flags = flags;
    handle->tail_guard = ZEDA2_HANDLE_GUARD_TAIL;
    // Comes last, so that a handle found through the registry has all its fields filled in.
    zeda2_registry_add(handle);
    return handle;
}

// Expects a handle that was checked and is in the created state. It leaves the registry first, so
// that later checks no longer find it, and only then are its parts taken down under its mutex.
void destroy_handle(_zeda2_handle_t *handle) {
    zeda2_registry_remove(handle);
    // Copied because the handle is freed before the mutex is unlocked and destroyed; reading
    // handle->mutex at that point would touch freed memory.
    trm_mutex_t *mutex = handle->mutex;
    trm_mutex_lock(mutex);
    dun_handle_destroy(handle->handle);
    log_destroy(handle->log);
    dun_credential_t *credential = handle->connect_info->credential;
    // Taken out so that destroying the connect info cannot take the credential with it. A borrowed
    // one still belongs to the user's _zeda2_credential_t and may serve other handles.
    handle->connect_info->credential = nullptr;
    dun_connect_info_destroy(handle->connect_info);
    // Set for handles made from a password or a node string, where no one else knows of the
    // credential.
    if (handle->owns_credential) dun_credential_destroy(credential);
    handle->head_guard = ZEDA2_HANDLE_DEAD_HEAD;
    handle->tail_guard = ZEDA2_HANDLE_DEAD_TAIL;
    trm_mem_free(handle);
    trm_mutex_unlock(mutex);
    trm_mutex_destroy(mutex);
    zeda2_handle_count_release();
}

// The handle checks every remote constructor begins with.
zeda2_error_t check_constructor(const char *function, uint64_t flags, const char *servername, const char *serverid,
                                _zeda2_handle_t **p_zeda_handle, char **error_text) {
    // The order decides which mistake is reported when there are several: flags, server name,
    // server id, then the place for the handle.
    if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
    if (zeda2_error_t status = zeda2_check_parameter(function, servername, "servername", error_text)) return status;
    if (zeda2_error_t status = zeda2_check_parameter(function, serverid, "serverid", error_text)) return status;
    return zeda2_check_parameter(function, p_zeda_handle, "p_zeda_handle", error_text);
}

// Also the answer for a lost connection or a failed close, wherever a call needs the connected or
// opened state.
zeda2_error_t not_connected(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not connected.",
                         function);
}

// The tag width of the handle's store: the settings received at Open, the defaults before.
zeda2_error_t tag_width(const char *function, _zeda2_handle_t *handle, uint64_t *width, char **error_text) {
    HandleLock lock(handle);
    // States 1 and 2 pass; 0, 3 and 4 are refused. The test is made under the mutex, together with
    // the read of the width.
    if (handle->state != kConnected && handle->state != kOpened) return not_connected(function, error_text);
    *width = dun_handle_get_tag_width(handle->handle);
    return ZEDA2_STATUS_SUCCESS;
}

// The session checks under the handle's mutex: the states a call refuses.
zeda2_error_t session_in_operation(const char *function, char **error_text) {
    // The status is IN_USE, while a start, finish or destroy in the wrong order gives
    // SESSION_ERROR. A caller can thus tell a running operation from a misplaced call.
    return zeda_api_fail(error_text, ZEDA2_STATUS_IN_USE, "%s() failed: Session still in operation.", function);
}

}  // namespace

extern "C" {

// Makes a credential that can be passed to several handles. p_credential is written on success
// only, so the caller should not read it after a failure.
zeda2_error_t zeda2_credential_create_password(uint32_t security_method, const char *password, uint64_t flags,
                                               _zeda2_credential_t **p_credential, char **error_text) {
    static const char kFunction[] = "zeda2_credential_create_password";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_credential, "p_credential", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, password, "password", error_text)) return status;
        const uint32_t method = store_method(security_method);
        // TLS is a known method, but it goes with certificate files. It is tested ahead of the
        // unknown codes and has its own text, which tells the caller that the code is right and
        // the call is wrong.
        if (method == DUN_SECURITY_METHOD_TLS_SHA256_AES256) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: The selected security method cannot contain a password.", kFunction);
        }
        if (method == DUN_SECURITY_METHOD_UNKNOWN) return invalid_security_method(kFunction, error_text);
        dun_credential_t *credential = nullptr;
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(dun_credential_create_password(method, password, &credential), kFunction, &status,
                               error_text);
        if (credential != nullptr && status == ZEDA2_STATUS_SUCCESS) *p_credential = wrap_credential(credential);
        return status;
    });
}

zeda2_error_t zeda2_credential_create_certificate_files(uint32_t security_method, uint32_t certificate_format,
                                                        const char *cacert_file, const char *cert_file,
                                                        const char *key_file, const char *crl_file, uint64_t flags,
                                                        _zeda2_credential_t **p_credential, char **error_text) {
    static const char kFunction[] = "zeda2_credential_create_certificate_files";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        // A small table, so that the checks run in this order and each text names its parameter.
        // crl_file is not in it: it may be null and is passed on as given.
        const struct {
            const void *pointer;
            const char *name;
        } parameters[] = {{p_credential, "p_credential"},
                          {cacert_file, "cacert_file"},
                          {cert_file, "cert_file"},
                          {key_file, "key_file"}};
        for (const auto &parameter : parameters) {
            if (zeda2_error_t status = zeda2_check_parameter(kFunction, parameter.pointer, parameter.name, error_text)) {
                return status;
            }
        }
        // The format is judged before the method.
        if (certificate_format != kCertificateFormat) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: The 'certificate_format' argument does not contain a valid format.",
                                 kFunction);
        }
        const uint32_t method = store_method(security_method);
        if (method == DUN_SECURITY_METHOD_UNKNOWN) return invalid_security_method(kFunction, error_text);
        // The mirror of the test in zeda2_credential_create_password: here TLS is the one method
        // let through.
        if (method != DUN_SECURITY_METHOD_TLS_SHA256_AES256) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: The selected security method cannot contain certificate files.",
                                 kFunction);
        }
        // The TLS context is built now: files that cannot be read fail here.
        dun_credential_t *credential = nullptr;
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(dun_credential_create_certificates(method, DUN_CREDENTIAL_FORMAT_CERTIFICATES, cacert_file,
                                                                  cert_file, key_file, crl_file, &credential),
                               kFunction, &status, error_text);
        if (credential != nullptr && status == ZEDA2_STATUS_SUCCESS) *p_credential = wrap_credential(credential);
        return status;
    });
}

// A handle made with zeda2_handle_create_remote_with_credential uses the inner store credential
// without owning it, so such handles must be destroyed before this call.
zeda2_error_t zeda2_credential_destroy(_zeda2_credential_t *credential, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_credential_destroy";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_credential(kFunction, credential, "p_credential", error_text)) {
            return status;
        }
        // The head guard changes twice: to "dying" while the store credential is being destroyed,
        // and to "dead" just before the memory goes. From the first change on, the wrapper no
        // longer carries its live mark.
        credential->head_guard = ZEDA2_CREDENTIAL_DYING_HEAD;
        dun_credential_destroy(credential->credential);
        credential->credential = nullptr;
        credential->head_guard = ZEDA2_CREDENTIAL_DEAD_HEAD;
        trm_mem_free(credential);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_get_file_mtime(const char *file_name, uint64_t *p_mtime, char **error_text) {
    static const char kFunction[] = "zeda2_get_file_mtime";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (file_name == nullptr) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: filename must not be NULL.",
                                 kFunction);
        }
        if (p_mtime == nullptr) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: p_mtime must not be NULL.",
                                 kFunction);
        }
        // The time is written straight into the caller's variable; the two null arguments are
        // times not asked for. The text of a failure names the file, but not the system's reason.
        if (!file_get_times(file_name, true, nullptr, p_mtime, nullptr)) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_FILE_IO_ERROR, "%s() failed: Cannot stat file \"%s\".",
                                 kFunction, file_name);
        }
        return ZEDA2_STATUS_SUCCESS;
    });
}

// With valid arguments the settings are still loaded and verified, so a mistake in them is
// reported ahead of the general refusal. Without such a mistake the call ends in
// DUN_ERROR_NOT_SUPPORTED.
zeda2_error_t zeda2_create(const char *location, const char *settings_file, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_create";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, location, "location", error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, settings_file, "settings_file", error_text)) {
            return status;
        }
        dun_settings_t *settings = dun_settings_create();
        errstack_t *error = nullptr;
        // "_<name>" names a predefined settings set; an unknown name is the caller's mistake.
        // Any other non-empty name ("_" alone too) is a settings file.
        const bool predefined = settings_file[0] == '_' && settings_file[1] != '\0';
        if (predefined) {
            // The underscore is skipped: "_abc" looks up the set "abc". An empty settings_file
            // takes neither branch, and the settings are verified as dun_settings_create made
            // them.
            if (errstack_t *unknown = dun_save_check_predefined_settings(settings_file + 1, settings)) {
                dun_settings_destroy(settings);
                zeda2_error_t converted = ZEDA2_STATUS_SUCCESS;
                zeda2_error_from_stack(unknown, kFunction, &converted, error_text);
                // The conversion above is done for its text alone; the status is fixed, whatever
                // code the error carried.
                return ZEDA2_STATUS_INVALID_ARGUMENT;
            }
        } else if (settings_file[0] != '\0') {
            error = dun_settings_read_text_file(settings, settings_file);
        }
        // Each step runs only while there is no error yet, so the first one found is the one
        // reported, and the settings are destroyed at one place.
        if (error == nullptr) error = dun_settings_verify_all(settings, nullptr);
        // The local store itself is not offered by this client.
        if (error == nullptr) error = es_create(DUN_ERROR_NOT_SUPPORTED, "%s", ZEDA2_NOT_SUPPORTED_TEXT);
        dun_settings_destroy(settings);
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(error, kFunction, &status, error_text);
        return status;
    });
}


// The handle borrows the credential (`false` below), so the caller must keep it until the handle
// is destroyed and then destroy it separately. One credential can serve several handles this way.
zeda2_error_t zeda2_handle_create_remote_with_credential(const char *servername, uint32_t port, uint32_t reserved,
                                                         const char *serverid, _zeda2_credential_t *credential,
                                                         uint64_t flags, _zeda2_handle_t **p_zeda_handle,
                                                         char **error_text) {
    static const char kFunction[] = "zeda2_handle_create_remote_with_credential";
    (void)reserved;
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_constructor(kFunction, flags, servername, serverid, p_zeda_handle, error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_credential(kFunction, credential, "credential", error_text)) {
            return status;
        }
        *p_zeda_handle = make_handle(servername, port, serverid, credential->credential, false, flags);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Makes a credential of its own from the password, and the handle destroys it at its end (`true`
// below). With TLS the call is refused, since that method needs certificate files; the call that
// takes a ready credential serves for it.
zeda2_error_t zeda2_handle_create_remote(const char *servername, uint32_t port, uint32_t reserved,
                                         uint32_t security_method, const char *serverid, const char *password,
                                         uint64_t flags, _zeda2_handle_t **p_zeda_handle, char **error_text) {
    static const char kFunction[] = "zeda2_handle_create_remote";
    (void)reserved;
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_constructor(kFunction, flags, servername, serverid, p_zeda_handle, error_text)) {
            return status;
        }
        const uint32_t method = store_method(security_method);
        // Tested ahead of the unknown method, so a TLS caller learns that the method is
        // unsupported here and not that the code is invalid.
        if (method == DUN_SECURITY_METHOD_TLS_SHA256_AES256) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Unsupported security method.",
                                 kFunction);
        }
        if (method == DUN_SECURITY_METHOD_UNKNOWN) return invalid_security_method(kFunction, error_text);
        dun_credential_t *credential = nullptr;
        if (errstack_t *error = dun_credential_create_password(method, password, &credential)) {
            return convert(error, kFunction, error_text);
        }
        *p_zeda_handle = make_handle(servername, port, serverid, credential, true, flags);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Reads the whole address from one string with the command line's own network option reader, so
// both accept the same form. The resulting handle owns its credential, as with
// zeda2_handle_create_remote.
zeda2_error_t zeda2_handle_create_remote_string(const char *node, uint32_t reserved, uint64_t flags,
                                                _zeda2_handle_t **p_zeda_handle, char **error_text) {
    static const char kFunction[] = "zeda2_handle_create_remote_string";
    (void)reserved;
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_zeda_handle, "p_zeda_handle", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, node, "node", error_text)) return status;
        comline_t *comline = comline_create();
        // Turns the string into an -N style option on an otherwise empty command line: a node "x"
        // becomes "+Nx". The reader below is then asked for the option 'N'.
        rope_t *line = rope_create_printf("+N%s", node);
        // The result is the text of a refusal, or null when the line was accepted.
        rope_t *refusal = cl_par(comline, rope_get_data(line), 0, nullptr, false);
        rope_destroy(line);
        if (refusal != nullptr) {
            comline_destroy(comline);
            // The text is built before the refusal rope is destroyed, because the message reads
            // from that rope.
            const zeda2_error_t status = zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: %s",
                                                       kFunction, rope_get_data(refusal));
            rope_destroy(refusal);
            return status;
        }
        // The reader's guidance lines go nowhere: the refusal's text says what matters.
        rope_t *guidance = rope_create(nullptr);
        os_t *stream = os_create();
        os_attach_rope(stream, guidance);
        rope_t *server_id = rope_create(nullptr);
        rope_t *method_name = rope_create(nullptr);
        rope_t *host = rope_create(nullptr);
        rope_t *secret = rope_create(nullptr);
        // Stays 0 when the string names no port; DUN_CONNECT_DEFAULT_PORT is then put in its place
        // when the handle is made.
        uint16_t port = 0;
        uint32_t errors = 0;
        uint8_t ask = 0;
        const bool read = trm_arg_check_network(stream, comline, &errors, server_id, method_name, host, &port, secret,
                                                nullptr, &ask, TRM_ARG_MODE_NONE, 'N');
        os_destroy(stream);
        rope_destroy(guidance);
        comline_destroy(comline);
        // From here on failures are kept in this variable and not returned at once, so that the
        // ropes, the secret above all, pass through the same cleanup on each path.
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        dun_credential_t *credential = nullptr;
        // A string can be read without error and still name no host, and without one there is
        // nothing to connect to.
        if (!read || rope_is_empty(host)) {
            status = zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Unable to process node argument.",
                                   kFunction);
        } else if (!rope_is_empty(method_name) &&
                   dun_security_method_from_string(rope_get_data(method_name)) == DUN_SECURITY_METHOD_UNKNOWN) {
            // An unknown method name is caught here to give it this text. An empty name is not an
            // error: it goes on to dun_credential_create_from_strings as it is.
            status = convert(es_create(DUN_ERROR_BAD_VALUE,
                                       "The 'security_method' argument does not contain a valid security method."),
                             kFunction, error_text);
        } else {
            status = convert(dun_credential_create_from_strings(rope_get_data(method_name), rope_get_data(secret),
                                                                &credential),
                             kFunction, error_text);
        }
        // The credential text is a secret: its copy is wiped before it is freed.
        memset(secret->data, 0, rope_get_length(secret));
        rope_destroy(secret);
        // Must come before the host and server id ropes are destroyed, as make_handle reads their
        // text. On a failure p_zeda_handle is left as it was.
        if (status == ZEDA2_STATUS_SUCCESS && credential != nullptr) {
            *p_zeda_handle = make_handle(rope_get_data(host), port != 0 ? port : static_cast<uint32_t>(DUN_CONNECT_DEFAULT_PORT),
                                         rope_get_data(server_id), credential, true, flags);
        }
        rope_destroy(server_id);
        rope_destroy(method_name);
        rope_destroy(host);
        return status;
    });
}

// Looks at none of its arguments, so the answer is the same for a null or otherwise bad one, and
// no handle is written.
zeda2_error_t zeda2_handle_create_local(const char *, uint64_t, _zeda2_handle_t **, char **error_text) {
    return zeda2_unsupported("zeda2_handle_create_local", error_text);
}

zeda2_error_t zeda2_handle_destroy(_zeda2_handle_t *handle, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_handle_destroy";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        // Every state but the created one is refused, a lost connection and a failed close
        // included: zeda2_disconnect has to bring the handle back first.
        if (handle->state != kCreated) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_STILL_CONNECTED,
                                 "%s() failed: The handle is still connected.", kFunction);
        }
        destroy_handle(handle);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_connect(_zeda2_handle_t *handle, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_connect";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        // 0x10000 is let through by the check and not looked at again in this call.
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0x10000, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        if (handle->state != kCreated) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_STILL_CONNECTED,
                                 "%s() failed: The handle is already connected.", kFunction);
        }
        errstack_t *error;
        {
            HandleLock lock(handle);
            // Set before each attempt, so a connect after a disconnect does not depend on what the
            // connect info held from the time before.
            handle->connect_info->differencing_protocol = DUN_DNP_VERSION_4;
            // A server without the differencing protocol is ended before the refusal comes
            // back, so a failed connect leaves nothing connected.
            error = dun_handle_connect(handle->handle, handle->connect_info);
            if (error == nullptr) {
                // Set on success only. After a failure the handle is still in the created state,
                // so the caller can connect again or destroy it.
                handle->state = kConnected;
                const char *identifier = dun_handle_get_remote_identifier(handle->handle);
                if (identifier != nullptr && identifier[0] != '\0') {
                    // At most 20 characters are kept: of a 25-character identifier the last five
                    // are dropped. A null or empty one leaves "Unknown" in place.
                    snprintf(handle->remote_identifier, sizeof handle->remote_identifier, "%.20s", identifier);
                }
            }
        }
        return convert(error, kFunction, error_text);
    });
}

// The second step after zeda2_connect; sessions need it. An already opened handle gets OPEN_ERROR,
// any other unfit state gets HANDLE_NOT_CONNECTED.
zeda2_error_t zeda2_open(_zeda2_handle_t *handle, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_open";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status =
                zeda2_check_flags(kFunction, flags, ZEDA2_FLAG_FOREGROUND | ZEDA2_FLAG_BACKGROUND, error_text)) {
            return status;
        }
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        errstack_t *error;
        {
            HandleLock lock(handle);
            if (handle->state == kOpened) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_OPEN_ERROR, "%s() failed: The handle is already opened.",
                                     kFunction);
            }
            if (handle->state != kConnected) return not_connected(kFunction, error_text);
            // Background is the default: it applies with no flag as well as with the background
            // flag. If both are given, foreground wins.
            const uint32_t mode = (flags & ZEDA2_FLAG_FOREGROUND) != 0 ? DUN_OPEN_RECOVER_FOREGROUND
                                                                       : DUN_OPEN_RECOVER_BACKGROUND;
            error = dun_handle_open(handle->handle, mode, 0, handle->log);
        }
        if (error == nullptr) {
            handle->state = kOpened;
        } else if (es_get_code(error) == DUN_ERROR_CONNECTION_LOST) {
            // Only a lost connection changes the state. After any other failure the handle stays
            // connected, and the open can be tried again.
            handle->state = kConnectionLost;
        }
        return convert(error, kFunction, error_text);
    });
}

// Undoes zeda2_open and leaves the connection standing: the handle goes back to connected and can
// be opened again or disconnected.
zeda2_error_t zeda2_close(_zeda2_handle_t *handle, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_close";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        HandleLock lock(handle);
        if (handle->state != kOpened) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_CLOSED, "Handle is closed.");
        }
        // A session works through this handle, so it has to be destroyed first. Finishing it is
        // not enough, because only zeda2_session_destroy clears session_exists.
        if (handle->session_exists) {
            return convert(es_create(DUN_ERROR_SESSION, "There is an open session."), kFunction, error_text);
        }
        errstack_t *error = dun_handle_close(handle->handle, true, 0, handle->log);
        if (error == nullptr) {
            handle->state = kConnected;
        } else {
            // Stricter than zeda2_open: a failed close does not leave the handle usable. From
            // either state connect, open and close are refused, and zeda2_disconnect is the way
            // back.
            handle->state = es_get_code(error) == DUN_ERROR_CONNECTION_LOST ? kConnectionLost : kInError;
        }
        return convert(error, kFunction, error_text);
    });
}

// Brings a handle back to the created state from connected, opened, lost or in error. It must come
// before zeda2_handle_destroy for any handle that was connected.
zeda2_error_t zeda2_disconnect(_zeda2_handle_t *handle, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_disconnect";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        // A remote handle may be disconnected while opened, without a zeda2_close; other kinds
        // must be closed first.
        if (handle->state == kOpened && dun_handle_get_type(handle->handle) != DUN_HANDLE_TYPE_REMOTE) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_OPEN_ERROR, "%s() failed: The handle is still opened.",
                                 kFunction);
        }
        if (handle->state == kCreated) return not_connected(kFunction, error_text);
        if (handle->session_exists) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_SESSION_ERROR, "%s() failed: There is an unfinished session.",
                                 kFunction);
        }
        errstack_t *error = nullptr;
        {
            HandleLock lock(handle);
            // After a lost connection the client may already be down. There is then nothing to say
            // goodbye to, and the call succeeds by resetting the handle.
            if (dun_client_is_connected(dun_handle_get_client(handle->handle))) {
                error = dun_handle_disconnect(handle->handle);
            }
            // Removes the old server's name. Otherwise a later connect to a server that gives none
            // would still show it.
            snprintf(handle->remote_identifier, sizeof handle->remote_identifier, "%s", kUnknownIdentifier);
        }
        // Done even when the disconnect failed, so an error here does not keep the handle from
        // being destroyed or connected again.
        handle->state = kCreated;
        return convert(error, kFunction, error_text);
    });
}

// Asks the server only when the handle is connected but not opened. In the other states it returns
// success after the local checks, so success there says nothing about the connection.
zeda2_error_t zeda2_handle_is_valid(_zeda2_handle_t *handle, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_handle_is_valid";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        if (handle->state != kConnected || dun_handle_get_type(handle->handle) != DUN_HANDLE_TYPE_REMOTE) {
            return ZEDA2_STATUS_SUCCESS;
        }
        errstack_t *error;
        {
            HandleLock lock(handle);
            error = dun_handle_ping(handle->handle);
        }
        if (error == nullptr) return ZEDA2_STATUS_SUCCESS;
        // Called for the error text only. The caller gets INVALID_HANDLE for every failed ping,
        // whatever its cause.
        convert(error, kFunction, error_text);
        return ZEDA2_STATUS_INVALID_HANDLE;
    });
}

// Gives the state the last call left behind, from 0 (created) to 4 (in error). It sends nothing,
// so a connection that broke since then still shows as connected or opened.
zeda2_error_t zeda2_handle_get_state(_zeda2_handle_t *handle, int32_t *p_handle_state, uint64_t flags,
                                     char **error_text) {
    static const char kFunction[] = "zeda2_handle_get_state";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_handle_state, "p_handle_state", error_text)) {
            return status;
        }
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        *p_handle_state = handle->state;
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Needs a connected or opened handle. Before zeda2_open the width is the default one, so a caller
// who wants the store's own width opens first.
zeda2_error_t zeda2_get_tag_length(_zeda2_handle_t *handle, uint32_t *tag_length, char **error_text) {
    static const char kFunction[] = "zeda2_get_tag_length";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, tag_length, "tag_length", error_text)) {
            return status;
        }
        uint64_t width = 0;
        if (zeda2_error_t status = tag_width(kFunction, handle, &width, error_text)) return status;
        *tag_length = static_cast<uint32_t>(width);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// The same answer reached through a session. The session is checked before its handle is read from
// it, and the handle is then checked like one passed in directly.
zeda2_error_t zeda2_session_get_tag_length(_zeda2_session_t *session, int32_t *tag_length, char **error_text) {
    static const char kFunction[] = "zeda2_session_get_tag_length";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_session(kFunction, session, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, session->handle, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, tag_length, "tag_length", error_text)) {
            return status;
        }
        uint64_t width = 0;
        if (zeda2_error_t status = tag_width(kFunction, session->handle, &width, error_text)) return status;
        *tag_length = static_cast<int32_t>(width);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_handle_set_socket_option(_zeda2_handle_t *handle, int32_t option, int64_t value, uint64_t flags,
                                             char **error_text) {
    static const char kFunction[] = "zeda2_handle_set_socket_option";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        // The value arrives as 64 bits but the store takes 32. Negative values in range keep their
        // bit pattern: -1 is passed on as 4294967295.
        if (value < INT32_MIN || value > INT32_MAX) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Option value exceeds bounds. Value must be between %i and %i", kFunction,
                                 INT32_MIN, INT32_MAX);
        }
        if (dun_handle_get_type(handle->handle) != DUN_HANDLE_TYPE_REMOTE) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Setting socket options is only supported on remote dunmere sessions.",
                                 kFunction);
        }
        // Options can be set only before zeda2_connect. On a connected handle, disconnect first.
        if (handle->state != kCreated) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_STILL_CONNECTED,
                                 "%s() failed: This handle must not be connected.", kFunction);
        }
        // Looks for the store's number of the option. An unlisted one runs off the end and gets
        // BAD_SETTINGS, while an unfit value got INVALID_ARGUMENT above.
        for (const SocketOption &row : kSocketOptions) {
            if (row.code == option) {
                HandleLock lock(handle);
                dun_handle_set_socket_option(handle->handle, row.option, static_cast<uint32_t>(value));
                return ZEDA2_STATUS_SUCCESS;
            }
        }
        return zeda_api_fail(error_text, ZEDA2_STATUS_BAD_SETTINGS, "%s() failed: Invalid socket option.", kFunction);
    });
}

// Hands out a pointer into the handle itself, not a copy. It must not be freed or used after the
// handle is destroyed, and its text changes with the next connect or disconnect.
zeda2_error_t zeda2_handle_get_remote_identifier(_zeda2_handle_t *handle, uint64_t flags, const char **p_identifier,
                                                 char **error_text) {
    static const char kFunction[] = "zeda2_handle_get_remote_identifier";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_identifier, "p_identifier", error_text)) {
            return status;
        }
        HandleLock lock(handle);
        *p_identifier = handle->remote_identifier;
        // The pointer has been written by now, so even with this refusal the caller holds a
        // readable text; after a disconnect that is "Unknown".
        if (handle->state != kConnected && handle->state != kOpened) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_NOT_CONNECTED,
                                 "%s() failed: This handle must be connected.", kFunction);
        }
        // Says that the server gave no identifier. The pointer is set and no error text is made,
        // so a caller may treat this as a remark and not a failure.
        if (strcmp(handle->remote_identifier, kUnknownIdentifier) == 0) return ZEDA2_STATUS_FEATURE_UNSUPPORTED;
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_handle_get_reported_address(_zeda2_handle_t *handle, uint64_t flags,
                                                const char **p_reported_address, char **error_text) {
    static const char kFunction[] = "zeda2_handle_get_reported_address";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        if (zeda2_error_t status =
                zeda2_check_parameter(kFunction, p_reported_address, "p_reported_address", error_text)) {
            return status;
        }
        if (dun_handle_get_type(handle->handle) != DUN_HANDLE_TYPE_REMOTE) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_HANDLE, "%s() failed: The handle is not remote.",
                                 kFunction);
        }
        if (handle->state != kConnected && handle->state != kOpened) return not_connected(kFunction, error_text);
        HandleLock lock(handle);
        // The text belongs to the store handle, so the caller copies it if it is needed for
        // longer. The pointer is written before the test for an empty address, which then still
        // gives FEATURE_UNSUPPORTED.
        const rope_t *address = dun_handle_get_reported_address(handle->handle);
        *p_reported_address = rope_get_data(address);
        if (rope_is_empty(address)) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_FEATURE_UNSUPPORTED,
                                 "%s() failed: The server did not report our IP.", kFunction);
        }
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Makes the one session a handle may have at a time; the handle must be opened. The session begins
// idle and needs zeda2_session_start before it counts as started.
zeda2_error_t zeda2_session_create(_zeda2_handle_t *handle, uint64_t flags, _zeda2_session_t **p_zeda_session,
                                   char **error_text) {
    static const char kFunction[] = "zeda2_session_create";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = check_handle(kFunction, handle, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_zeda_session, "p_zeda_session", error_text)) {
            return status;
        }
        if (handle->state != kOpened) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_HANDLE_NOT_CONNECTED, "%s() failed: The handle is not open.",
                                 kFunction);
        }
        HandleLock lock(handle);
        // This refusal nulls the caller's pointer; the others in this call leave it as it was.
        if (handle->session_exists) {
            *p_zeda_session = nullptr;
            return zeda_api_fail(error_text, ZEDA2_STATUS_SESSION_ERROR,
                                 "%s() failed: There is already a session created for this handle.", kFunction);
        }
        dun_session_handle_t *session_handle = nullptr;
        // The store's session is made before the wrapper is allocated, so a failure leaves nothing
        // to undo and session_exists still at 0.
        if (errstack_t *error = dun_session_handle_create(handle->handle, handle->log, &session_handle)) {
            return convert(error, kFunction, error_text);
        }
        auto *session = static_cast<_zeda2_session_t *>(trm_mem_alloc(sizeof(_zeda2_session_t)));
        session->head_guard = ZEDA2_SESSION_GUARD_HEAD;
        session->handle = handle;
        // Borrowed from the handle, which destroys it. The session must therefore go first, and
        // session_exists makes close and disconnect insist on that.
        session->mutex = handle->mutex;
        session->state = ZEDA2_SESSION_IDLE;
        session->session_handle = session_handle;
        session->tail_guard = ZEDA2_SESSION_GUARD_TAIL;
        handle->session_exists = 1;
        *p_zeda_session = session;
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_session_start(_zeda2_session_t *session, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_session_start";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_session(kFunction, session, error_text)) return status;
        HandleLock lock(session->handle);
        if (session->state == ZEDA2_SESSION_STARTED) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_SESSION_ERROR, "%s() failed: Session already started.",
                                 kFunction);
        }
        if (session->state == ZEDA2_SESSION_IN_OPERATION) return session_in_operation(kFunction, error_text);
        errstack_t *error = dun_session_handle_start(session->session_handle);
        // A failed start leaves the session idle, so it can be started again or destroyed.
        if (error == nullptr) session->state = ZEDA2_SESSION_STARTED;
        return convert(error, kFunction, error_text);
    });
}

// Takes a started session back to idle, from where it can be started anew or destroyed. A session
// that was never started is refused with the same "already finished" text.
zeda2_error_t zeda2_session_finish(_zeda2_session_t *session, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_session_finish";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_session(kFunction, session, error_text)) return status;
        HandleLock lock(session->handle);
        if (session->state == ZEDA2_SESSION_IDLE) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_SESSION_ERROR, "%s() failed: Session already finished.",
                                 kFunction);
        }
        if (session->state == ZEDA2_SESSION_IN_OPERATION) return session_in_operation(kFunction, error_text);
        errstack_t *error = dun_session_handle_finish(session->session_handle);
        // Set whatever the store answered. If a failed finish left the session started,
        // zeda2_session_destroy would refuse it and the handle could not be closed.
        session->state = ZEDA2_SESSION_IDLE;
        return convert(error, kFunction, error_text);
    });
}

// Accepts an idle session only: a started one must be finished first. Afterwards the handle can be
// closed, or given a new session.
zeda2_error_t zeda2_session_destroy(_zeda2_session_t *session, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_session_destroy";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_session(kFunction, session, error_text)) return status;
        // Kept in a local, because the session's own pointer is cleared below while the handle's
        // log and flag are still needed.
        _zeda2_handle_t *handle = session->handle;
        HandleLock lock(handle);
        if (session->state == ZEDA2_SESSION_STARTED) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_SESSION_ERROR, "%s() failed: Session has been started.",
                                 kFunction);
        }
        if (session->state == ZEDA2_SESSION_IN_OPERATION) return session_in_operation(kFunction, error_text);
        session->head_guard = ZEDA2_SESSION_DEAD_HEAD;
        session->tail_guard = ZEDA2_SESSION_DEAD_TAIL;
        session->handle = nullptr;
        session->mutex = nullptr;
        errstack_t *error = dun_session_handle_destroy(session->session_handle, handle->log);
        // Cleared even when the store reports an error, since the wrapper is freed in any case and
        // the handle must not wait for a session that is gone.
        handle->session_exists = 0;
        trm_mem_free(session);
        return convert(error, kFunction, error_text);
    });
}

// Reads the state the last session call left, without asking the server. It works in every state,
// also during an operation.
zeda2_error_t zeda2_session_get_state(_zeda2_session_t *session, int32_t *p_session_state, uint64_t flags,
                                      char **error_text) {
    static const char kFunction[] = "zeda2_session_get_state";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_session_state, "p_session_state", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_session(kFunction, session, error_text)) return status;
        *p_session_state = session->state;
        return ZEDA2_STATUS_SUCCESS;
    });
}

}  // extern "C"
