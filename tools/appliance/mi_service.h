// tools/appliance/mi_service.h: the test appliance's management service. It listens for
// xcomm connections on <address>:10002 and on each of the configured extra addresses
// (TLS when configured), one serving thread per address, takes each 4108-byte
// management request, decodes the MI header and body with the MI codecs, and answers
// through a dispatch table keyed by message code. Every request is logged in order so
// tests can assert what a client sent; configured faults change or withhold answers.
//
// Adding a message: write a handler
//     void my_handler(MiService::Call &call, mi_xxx_req &req, mi_xxx_rsp &rsp)
// that fills rsp (status first), and register it with service.on(MI_XXX, my_handler),
// from a register_*_handlers function called by Appliance. Requests without a body use
// MiService::NoBody in the request position, replies without one in the reply position.
// Strings and arrays placed in a reply must stay alive until the reply is encoded:
// allocate them with call.keep() / call.keep_array(). Only MI_GET_VERSION,
// MI_CONFIG_GET_AUTH_ATTR, MI_AUTHENTICATE_CLIENT, MI_GET_SERVER_ADDRESSES and MI_IDENTITY
// run before the connection has authenticated; every other request gets MI_STS_EAUTH until
// then. Handlers of different addresses run on different threads: what they share must
// be guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "dm/inc/xcomm.h"
#include "inc/common/mi_request.h"
#include "lib_trelmoor_c/server_admission.h"
#include "tools/appliance/config.h"
#include "tools/appliance/service_loop.h"
#include "tools/appliance/reply_window.h"
#include "tools/appliance/request_journal.h"

namespace appliance {

class ApplianceServices;
class FileStore;
class ShareTree;

// One logged request.
struct RequestRecord {
    uint64_t sequence;     // from 1, in arrival order
    uint64_t connection;   // the connection's number, from 1
    uint32_t code;
    std::string name;      // "MI_GET_VERSION"
    int32_t status;        // reply body status; 0 when the reply has none
    std::string outcome;   // "ok", "ping", "fault:<action>", "refused", "unsupported", "unknown",
                           // "bad body", "bad", "unacknowledged"
    bool tls;              // the connection runs TLS
};

// What the service knows of one client connection.
struct Connection {
    uint64_t number = 0;
    struct timeval accepted {};   // monotonic clock
    uint64_t progress_ms = 0;     // monotonic: the last step of its opening; 0: none yet
    uint32_t steps = 0;           // the steps of its opening taken so far, one bit each
    bool open = false;         // negotiated, counted in open_connections()
    bool challenged = false;   // attributes issued and not yet used
    bool authenticated = false;
    bool refused = false;      // turned away at the client limit
    char attributes[64] = {};
};

class MiService {
public:
    struct NoBody {};

    // One request being answered.
    struct Call {
        MiService &service;
        Connection &connection;
        uint32_t code;
        // The appliance's share tree and open files, which the handlers work on.
        ShareTree &tree();
        FileStore &files();
        // Storage for reply strings and arrays, alive until the reply is encoded.
        char *keep(const std::string &text);
        template <class T>
        T *keep_array(size_t count) {
            auto block = std::make_shared<std::vector<T>>(count);
            arrays.push_back(block);
            return block->data();
        }
        std::deque<std::string> texts;
        std::vector<std::shared_ptr<void>> arrays;
    };

    MiService(ApplianceServices &appliance, const Config &config);
    ~MiService();
    MiService(const MiService &) = delete;
    MiService &operator=(const MiService &) = delete;

    // Listens on "10002@<address>" and on the configured extra addresses, each served on a
    // thread of its own with `slots` connection slots (tools/appliance/open_files.h). Throws
    // std::runtime_error when an endpoint cannot be set up (nothing is left serving then).
    void start(const std::string &address, int slots);
    void stop();

    template <class Req, class Rsp>
    void on(uint32_t code, void (*handler)(Call &, Req &, Rsp &)) {
        const mi_message_entry *row = mi_find_message(code);
        check_row(code, row, sizeof_body<Req>(), sizeof_body<Rsp>());
        handlers_[code] = [handler](Call &call, void *req, void *rsp) {
            static Req no_request{};
            static Rsp no_reply{};
            handler(call, req ? *static_cast<Req *>(req) : no_request,
                    rsp ? *static_cast<Rsp *>(rsp) : no_reply);
        };
    }

    ApplianceServices &appliance() { return appliance_; }
    const Config &config() const { return config_; }

    // Faults may be added and cleared while the service runs.
    void add_fault(const Fault &fault);
    void clear_faults();

    // The requests logged: once kRequestsKept have come, the more recent ones only (at least
    // half that many).
    std::vector<RequestRecord> requests() const;
    size_t connections_accepted() const { return accepted_.load(); }
    // Connections that have negotiated and are not closed yet, on every address.
    size_t open_connections() const { return open_.load(); }

private:
    // One address served: its transport context and endpoint, its thread and what it
    // knows of its connections (touched by its thread only).
    struct Listener {
        MiService *service = nullptr;
        xcomm_ctx_t ctx{};
        xcomm_endp_t endp{};
        std::thread thread;
        std::map<xcomm_fd_t *, Connection> connections;
        GivenUp given_up;
        FailedPolls failed_polls;
    };

    using Handler = std::function<void(Call &, void *, void *)>;
    template <class T>
    static constexpr size_t sizeof_body() {
        if constexpr (std::is_same_v<T, NoBody>)
            return 0;
        else
            return sizeof(T);
    }
    static void check_row(uint32_t code, const mi_message_entry *row, size_t request_size,
                          size_t reply_size);

    void listen(const std::string &address);
    // Closes the connections that have not authenticated within the limit of their accept,
    // and, while every slot is taken and newcomers wait, those past their fair time, one for
    // each newcomer (lib_trelmoor_c/server_admission.h).
    void close_unauthenticated(Listener &listener);
    // Accepts the newcomers waiting in the listen queue while slots are free, one xcomm_accept
    // each: the transport's round accepts one, and room made for a crowd is taken as it is made.
    // While no slot is free, the endpoint accepts none.
    void accept_waiting(Listener &listener);
    // The tally's summary into the log, once a minute or (`now`) at once.
    void log_tally(bool now);
    // Finishes what writers whose connections ended and who did not come back within the grace
    // left unfinished, as a start would (FileStore::finish_gone), and logs it.
    void finish_writes_of_the_gone();
    void serve(Listener &listener);

    // One request on its way through handle(), a step at a time: each step that ends the
    // connection instead of answering says so by returning false.
    class Body;
    struct Exchange;
    void handle(Listener &listener, xcomm_msg_t *msg);
    bool admit(Exchange &x);
    bool read_frame(Exchange &x);
    bool decode(Exchange &x);
    bool take_fault(Exchange &x);
    void answer(Exchange &x);
    void run_handler(Exchange &x, const Handler &handler);
    void encode(Exchange &x);
    void send_reply(Exchange &x);
    void record(const Exchange &x);
    void close(Exchange &x, const char *outcome);
    static void drop(Listener &listener, xcomm_fd_t *fd);
    Connection &connection_of(Listener &listener, xcomm_fd_t *fd);
    static int on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
    // Whether the listener's clients that have logged in are as many as it serves at once.
    static bool all_sessions_in_use(const Listener &listener);
    static void on_conn_error(xcomm_endp_t *endp, xcomm_fd_t *fd, int reason);

    ApplianceServices &appliance_;
    Config config_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> open_{0};
    std::map<uint32_t, Handler> handlers_;   // filled before start, only read afterwards
    int slots_ = 0;                          // connections of each endpoint
    ReplyWindow replies_{0, 0};
    std::atomic<uint64_t> next_connection_{1};
    RequestJournal<Fault, RequestRecord> journal_;
    uint64_t unauthenticated_limit_;   // seconds from the accept
    // What connections that never authenticated did: they get no log line each.
    trm::UnauthenticatedTally tally_{"Management connections"};
};

// The handler groups the appliance registers before the service starts.
void register_session_handlers(MiService &service);
void register_directory_handlers(MiService &service);
void register_file_handlers(MiService &service);
void register_attribute_handlers(MiService &service);
void register_server_handlers(MiService &service);

}  // namespace appliance
