// lib/common/pgnzeda.cpp: the store client API's process-wide initialise and finalise, and
// each open file's store connection: credential, remote handle, connect with the busy
// retry, open, session and tag length, and the ordered teardown.
#include "inc/common/pgnzeda.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "dm/inc/ost_mi.h"
#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgnconfig.h"

namespace {

// One API call that takes nothing but its error text: on failure the line, the text
// released, the mapped status.
template <typename Call>
int api_call(const source_location &where, const char *message, Call call) {
    char *error_text = nullptr;
    zeda2_error_t status = call(&error_text);
    // The message is passed as an argument, so a percent sign in it is not read as a format.
    if (status != 0) log_zeda_error(where, status, error_text, "%s", message);
    if (error_text != nullptr) zeda2_error_text_free(error_text);
    return zeda_status_to_mi(status);
}

double real_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps the whole time, resuming after a signal for what is left.
void real_sleep(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

constexpr pgnzeda_clock_t kRealClock{real_now, real_sleep};
// The connect retry takes both its time and its sleep from here, so replacing this pointer
// replaces both together.
const pgnzeda_clock_t *g_clock = &kRealClock;

constexpr unsigned kBusyRetrySeconds = 10;
constexpr uint32_t kIgnoredArgument = 60;
constexpr uint64_t kConnectFlagQuillon = 0x10000;

// The password handed to the store API: the configured text at the start of a 256-byte
// buffer that is otherwise zero.
struct PasswordBuffer {
    char text[256] = {};
    // Copies at most 255 bytes, so the last byte stays zero and the text is terminated whatever
    // its length.
    explicit PasswordBuffer(const std::string &value) {
        std::memcpy(text, value.data(), value.size() < sizeof text - 1 ? value.size() : sizeof text - 1);
    }
    // explicit_bzero is used because a plain memset just before the object's end may be optimised
    // away.
    ~PasswordBuffer() { explicit_bzero(text, sizeof text); }
};

// The destroy of one API object, with one more finish and destroy after a failure.
template <typename Object, typename Finish, typename Destroy>
zeda2_error_t destroy_with_retry(pgn::image_handle &ih, Object *object, const char *what, zeda_call_kind finish_kind,
                                 Finish finish, zeda_call_kind destroy_kind, Destroy destroy) {
    // A first success ends the matter. Otherwise the object is finished once more and destroyed
    // again, and both outcomes are only logged.
    auto [status, text] = timed_zeda_call(ih, destroy_kind, PGN_SOURCE_LOCATION, destroy, object, uint64_t{0});
    if (status == 0) return 0;
    log_zeda_error(PGN_SOURCE_LOCATION, status, text.c_str(), "ZEDA %s destroy failed.", what);
    PGN_LOG(LOG_LEVEL_INFO, "ZEDA %s finished again before another destroy.\n", what);
    auto [finished, finish_text] = timed_zeda_call(ih, finish_kind, PGN_SOURCE_LOCATION, finish, object, uint64_t{0});
    if (finished != 0)
        PGN_LOG(LOG_LEVEL_DEBUG, "ZEDA %s finish before another destroy: status %#x.\n", what,
                static_cast<unsigned>(finished));
    auto [again, again_text] = timed_zeda_call(ih, destroy_kind, PGN_SOURCE_LOCATION, destroy, object, uint64_t{0});
    if (again != 0) log_zeda_error(PGN_SOURCE_LOCATION, again, again_text.c_str(), "ZEDA %s destroy failed again.", what);
    // The first failure is returned even when the second destroy succeeded, so callers still learn
    // that something went wrong.
    return status;
}

}  // namespace

// The pointer is passed by value: the caller has to clear its own copy afterwards, whatever the
// status.
zeda2_error_t pgnzeda_destroy(pgn::image_handle &ih, _zeda2_session_t *session) {
    return destroy_with_retry(ih, session, "session", ZC_SESSION_FINISH, zeda2_session_finish, ZC_SESSION_DESTROY,
                              zeda2_session_destroy);
}

zeda2_error_t pgnzeda_destroy(pgn::image_handle &ih, _zeda2_store_t *store) {
    return destroy_with_retry(ih, store, "store", ZC_STORE_FINISH, zeda2_store_finish, ZC_STORE_DESTROY,
                              zeda2_store_destroy);
}

zeda2_error_t pgnzeda_destroy(pgn::image_handle &ih, _zeda2_retrieve_t *retrieve) {
    return destroy_with_retry(ih, retrieve, "retrieve", ZC_RETRIEVE_FINISH, zeda2_retrieve_finish,
                              ZC_RETRIEVE_DESTROY, zeda2_retrieve_destroy);
}

// The store and session must already be gone, which pgnzeda_disconnect_gp sees to. The spare
// blocks live as long as this object, because the store gives memory back into that list.
pgnzeda_info_t::~pgnzeda_info_t() {
    COM_ASSERT(store == nullptr);
    COM_ASSERT(session == nullptr);
    for (void *memory : spares) std::free(memory);
}

// Keeps the pointer rather than a copy, so the clock must outlive its use; null brings the real
// clock back.
void pgnzeda_set_clock(const pgnzeda_clock_t *clock) { g_clock = clock ? clock : &kRealClock; }

int pgnzeda_api_initialize_gp(const char *identity) {
    return api_call(PGN_SOURCE_LOCATION, "ZEDA API initialization failed.",
                    [identity](char **text) { return zeda2_initialize(identity, text); });
}

int pgnzeda_api_finalize_gp() {
    return api_call(PGN_SOURCE_LOCATION, "ZEDA API finalization failed.",
                    [](char **text) { return zeda2_finalize(text); });
}

// The order of the tests decides when several flags are set: SHA-AES comes before SHA256-AES256,
// and that before certificates. Without the TLS flag the others do not count.
uint32_t pgnzeda_encryption_type(uint32_t flags) {
    if ((flags & pgn::image_handle::kFlagTls) == 0) return ZEDA2_SECURITY_SHA_NONE;
    if (flags & pgn::image_handle::kFlagShaAes) return ZEDA2_SECURITY_SHA_AES;
    if (flags & pgn::image_handle::kFlagSha256Aes256) return ZEDA2_SECURITY_SHA256_AES256;
    if (flags & pgn::image_handle::kFlagCertificates) return ZEDA2_SECURITY_TLS_SHA256_AES256;
    PGN_LOG(LOG_LEVEL_WARNING, "Invalid encryption type, setting it to default SHA256-AES256\n");
    return ZEDA2_SECURITY_SHA256_AES256;
}

const char *pgnzeda_virtual_server(uint32_t encryption_type, uint32_t flags) {
    const bool ost = (flags & pgn::image_handle::kFlagOstMode) != 0;
    if (encryption_type == ZEDA2_SECURITY_SHA_NONE) return ost ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt";
    return ost ? "ost" : "hybrid-dedupe";
}

// Creates the state without connecting. The encryption type is worked out once here, so later
// changes to the flags do not alter it.
void pgnzeda_initialize_gp(pgn::image_handle &ih, uint64_t segment_size) {
    COM_ASSERT(!ih.zeda_info);
    ih.zeda_info = std::make_unique<pgnzeda_info_t>();
    ih.zeda_info->segment_size = segment_size;
    ih.zeda_info->encryption_type = pgnzeda_encryption_type(ih.flags);
}

void pgnzeda_finalize_gp(pgn::image_handle &ih) {
    COM_ASSERT(ih.zeda_info);
    ih.zeda_info.reset();
}

zeda_api_profile_metric *pgnzeda_profile(pgn::image_handle &ih) { return ih.zeda_info->profile; }

// Builds the connection in the order credential, handle, connect, open, session, tag length. A
// failure at any step tears down what exists so far through pgnzeda_disconnect_gp. The session is
// created but not started; the first read or write does that.
int pgnzeda_connect_new_session_gp(pgn::image_handle &ih) {
    COM_ASSERT(ih.zeda_info);
    pgnzeda_info_t &z = *ih.zeda_info;
    const std::string host = ost_mi_client_remote_addr(ih.mi_client);
    const char *virtual_server = pgnzeda_virtual_server(z.encryption_type, ih.flags);
    char *error_text = nullptr;
    zeda2_error_t status = 0;
    // Works on the status and error_text of the enclosing function by reference, so status must be
    // set before the call. The text is logged before it is released, and the status is mapped
    // after the teardown.
    auto fail = [&](const source_location &where, const char *message) {
        log_zeda_error(where, status, error_text, "%s", message);
        if (error_text != nullptr) zeda2_error_text_free(error_text);
        error_text = nullptr;
        pgnzeda_disconnect_gp(ih);
        return zeda_status_to_mi(status);
    };

    if (z.encryption_type == ZEDA2_SECURITY_TLS_SHA256_AES256) {
        const char *directory = ost_mi_ssl_config_path(ih.mi_client);
        const std::string dir = directory ? directory : "";
        const std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key = dir + "/key.pem",
                          crl = dir + "/crl.pem";
        // The revocation list is optional: without the file, a null path is passed instead of one
        // that cannot be opened.
        const bool have_crl = ::access(crl.c_str(), F_OK) == 0;
        status = zeda2_credential_create_certificate_files(z.encryption_type, ZEDA2_CERTIFICATE_FORMAT_PEM, ca.c_str(),
                                                           cert.c_str(), key.c_str(), have_crl ? crl.c_str() : nullptr,
                                                           0, &z.credential, &error_text);
        if (status != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, status, error_text, "ZEDA Invalid certificate material is provided.");
            if (error_text) zeda2_error_text_free(error_text);
            // Cleared because fail releases error_text as well; otherwise the same text would be
            // freed twice.
            error_text = nullptr;
            return fail(PGN_SOURCE_LOCATION, "ZEDA connection create failed.");
        }
    } else {
        // This branch also serves connections without encryption, which take the SHA-AES password
        // setting.
        const bool sha256 = z.encryption_type == ZEDA2_SECURITY_SHA256_AES256;
        std::string configured = sha256 ? pgnconfig_store_password_sha256_aes256() : pgnconfig_store_password_sha_aes();
        // A key of another form is refused here, where the cause can be named, rather than
        // by the server as an incorrect password.
        const char *problem = sha256 ? pgnconfig_sha256_store_key_form(configured) : nullptr;
        PasswordBuffer password(configured);
        // The form check and the copy both read the configured text, so it is wiped only after
        // them. The copy is wiped when password goes out of scope.
        explicit_bzero(configured.data(), configured.size());
        if (problem != nullptr) {
            PGN_LOG(LOG_LEVEL_ERROR,
                    "The store password STORE_PASSWORD_SHA256_AES256 %s: the SHA256-AES256 security method "
                    "needs 32 hexadecimal digits, the same as the appliance's.\n",
                    problem);
            // No API call has failed here, so the status that fail logs and maps is set by hand.
            status = ZEDA2_STATUS_INVALID_ARGUMENT;
            return fail(PGN_SOURCE_LOCATION, "ZEDA connection create failed.");
        }
        status = zeda2_credential_create_password(z.encryption_type, password.text, 0, &z.credential, &error_text);
        if (status != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, status, error_text, "ZEDA credential object creation failed.");
            if (error_text) zeda2_error_text_free(error_text);
            error_text = nullptr;
            return fail(PGN_SOURCE_LOCATION, "ZEDA connection create failed.");
        }
    }
    status = zeda2_handle_create_remote_with_credential(host.c_str(), PGNZEDA_PORT, kIgnoredArgument, virtual_server,
                                                        z.credential, 0, &z.handle, &error_text);
    if (status != 0) return fail(PGN_SOURCE_LOCATION, "ZEDA connection create failed.");

    // The connect, retried while the server or the virtual server is at its maximum.
    const uint64_t connect_flags = ih.io_path == pgn::image_handle::kIoPathQuillon ? kConnectFlagQuillon : 0;
    const double t0 = g_clock->now();
    int retries = 0;
    // Only the two busy statuses lead to another attempt; any other failure ends the connect at
    // once.
    for (;;) {
        status = zeda2_connect(z.handle, connect_flags, &error_text);
        if (status == ZEDA2_STATUS_NETWORK_BUSY) {
            log_zeda_error(PGN_SOURCE_LOCATION, status, error_text,
                           "ZEDA connect exceeded the server's maximum client connections - retrying.");
        } else if (status == ZEDA2_STATUS_BUSY) {
            log_zeda_error(PGN_SOURCE_LOCATION, status, error_text,
                           "ZEDA connect exceeded the virtual server's maximum client connections - retrying.");
        } else if (status != 0) {
            return fail(PGN_SOURCE_LOCATION, "ZEDA connect failed.");
        } else {
            if (retries != 0) PGN_LOG(LOG_LEVEL_INFO, "ZEDA connect success after %d retries.\n", retries);
            break;
        }
        // Each attempt may deliver a new text, so the old one is released before the next call
        // overwrites the pointer.
        if (error_text != nullptr) zeda2_error_text_free(error_text);
        error_text = nullptr;
        g_clock->sleep_seconds(kBusyRetrySeconds);
        ++retries;
        // The time is checked after the sleep, so even a timeout of 0 waits one interval. With a
        // timeout of 25 seconds and exact 10-second sleeps, it gives up at 30 seconds, after three
        // attempts.
        const double elapsed = g_clock->now() - t0;
        const unsigned timeout = static_cast<uint32_t>(pgnconfig_get().data_connection_busy_timeout);
        if (elapsed > static_cast<double>(timeout)) {
            // The text was already released above, hence the null; status still holds the last
            // busy code and is what the caller gets.
            log_zeda_error(PGN_SOURCE_LOCATION, status, nullptr,
                           "ZEDA connect timeout of %d seconds reached after %d attempts; giving up.",
                           static_cast<int>(timeout), retries);
            pgnzeda_disconnect_gp(ih);
            return zeda_status_to_mi(status);
        }
    }

    status = zeda2_open(z.handle, 0, &error_text);
    if (status != 0) return fail(PGN_SOURCE_LOCATION, "ZEDA open failed.");

    auto [created, created_text] = timed_zeda_call(ih, ZC_SESSION_CREATE, PGN_SOURCE_LOCATION, zeda2_session_create,
                                                   z.handle, uint64_t{0}, &z.session);
    if (created != 0) {
        status = created;
        // The timed call returns its own text, so the failure is logged here instead of through
        // fail, which would log error_text.
        log_zeda_error(PGN_SOURCE_LOCATION, status, created_text.c_str(), "ZEDA session create failed.");
        pgnzeda_disconnect_gp(ih);
        return zeda_status_to_mi(status);
    }
    // finish_blob_in_image_gp sizes its tag buffer by this length, so it has to be known before
    // the first BLOB is finished.
    status = zeda2_get_tag_length(z.handle, &z.tag_length, &error_text);
    if (status != 0) return fail(PGN_SOURCE_LOCATION, "ZEDA get tag length failed.");
    PGN_LOG(LOG_LEVEL_DEBUG, "Connected to ZEDA %s\n", host.c_str());
    return 0;
}

// The flag is set only on success, so a failed start can be tried again. The session must have
// been created by the connect.
zeda2_error_t start_zeda_session(pgn::image_handle &ih) {
    pgnzeda_info_t &z = *ih.zeda_info;
    COM_ASSERT(!z.session_started);
    auto [status, text] = timed_zeda_call(ih, ZC_SESSION_START, PGN_SOURCE_LOCATION, zeda2_session_start, z.session,
                                          uint64_t{0});
    if (status != 0)
        log_zeda_error(PGN_SOURCE_LOCATION, status, text.c_str(), "ZEDA session start failed.");
    else
        z.session_started = 1;
    return status;
}

// The store or retrieve running in the session has to be destroyed before this, as the asserts
// demand. The session object itself remains and can be started again.
zeda2_error_t finish_zeda_session(pgn::image_handle &ih) {
    pgnzeda_info_t &z = *ih.zeda_info;
    COM_ASSERT(z.store == nullptr && z.retrieve == nullptr);
    COM_ASSERT(z.session != nullptr && z.session_started);
    auto [status, text] = timed_zeda_call(ih, ZC_SESSION_FINISH, PGN_SOURCE_LOCATION, zeda2_session_finish,
                                          z.session, uint64_t{0});
    if (status != 0) log_zeda_error(PGN_SOURCE_LOCATION, status, text.c_str(), "ZEDA session finish failed.");
    // Cleared even after a failed finish, so that a teardown does not finish it again and a later
    // start passes its assert.
    z.session_started = 0;
    return status;
}

// Tears down from the inside out: store or retrieve, session, handle, credential. Each part is
// checked for null and cleared afterwards, so this works on a half-built connection and does
// nothing on a second call.
int pgnzeda_disconnect_gp(pgn::image_handle &ih) {
    COM_ASSERT(ih.zeda_info);
    pgnzeda_info_t &z = *ih.zeda_info;
    int result = 0;
    // An unfinished BLOB is completed and reported here, so this result matters to the file and is
    // returned. Failures of the later steps are only logged.
    if (z.store != nullptr) result = finish_blob_in_image_gp(ih);
    if (z.retrieve != nullptr) finish_zeda_retrieve(ih);
    if (z.session != nullptr) {
        // Finishing a BLOB has already finished the session, so this applies when no store was
        // open.
        if (z.session_started) finish_zeda_session(ih);
        pgnzeda_destroy(ih, z.session);
        z.session = nullptr;
    }
    char *error_text = nullptr;
    if (z.handle != nullptr) {
        zeda2_error_t status = zeda2_disconnect(z.handle, 0, &error_text);
        if (status != 0) log_zeda_error(PGN_SOURCE_LOCATION, status, error_text, "ZEDA connection disconnect failed.");
        if (error_text) zeda2_error_text_free(error_text);
        error_text = nullptr;
        status = zeda2_handle_destroy(z.handle, 0, &error_text);
        if (status != 0) log_zeda_error(PGN_SOURCE_LOCATION, status, error_text, "ZEDA connection destroy failed.");
        if (error_text) zeda2_error_text_free(error_text);
        error_text = nullptr;
        z.handle = nullptr;
    }
    // The handle was created with this credential, so the credential goes after it.
    if (z.credential != nullptr) {
        zeda2_error_t status = zeda2_credential_destroy(z.credential, 0, &error_text);
        if (status != 0) log_zeda_error(PGN_SOURCE_LOCATION, status, error_text, "ZEDA credential object destroy failed.");
        if (error_text) zeda2_error_text_free(error_text);
        z.credential = nullptr;
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "Disconnected from ZEDA\n");
    return result;
}
