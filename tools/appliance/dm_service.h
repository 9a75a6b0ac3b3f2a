// tools/appliance/dm_service.h: the test appliance's data-mover service, the peer of the
// remote file client (dm/inc/dm_client.h). It serves xcomm connections on
// "<dm_port>@<address>" (TLS as configured, the compressed stream when dm_compress is on)
// on a thread of its own, and carries out the dm commands on files below <dir>/dm/: open,
// read, write, close, the two sync forms, delete, and attributes, which it keeps in memory.
// Names are taken below <dir>/dm/ only: a name with a ".." component, or one that leads
// through a link, is refused (EINVAL).
//
// Every request is logged in order (requests(), and <dir>/dm_requests.log) so that tests
// can see what a client sent; dm_fault knobs (tools/appliance/config.h) change or withhold
// answers. Replies carry errno numbers as their status.
//
// The service has no login: whoever reaches the port may use the files, so it belongs on a
// trusted address. What keeps peers from holding it: a connection that sends no request for the
// appliance's unauthenticated_limit (30 s by default) is closed; the endpoint has spare slots
// beyond its kDataMoverConnections places, and while more connections are open than that, an
// idle one (no request for a few seconds, connected for a second at least) of the address
// holding the most idle ones is closed (lib_trelmoor_c/server_admission.h). A newcomer that
// finds every slot taken is not closed: it waits, its socket kept (as many as the open-file plan
// allows; past that the first waiting from the address with the most waiting goes), and one
// that has sent its negotiation comes in before those that have not, to the first slot that
// frees or to the slot of an idle holder that may give way (the rule above, whatever the number
// of places held). A holder that sends requests keeps its slot: its files are open. So a client
// is served beside peers that connect and hold, or connect and stay silent, however many.
// Each round of the transport is one poll, so these rules run between rounds at any accept load.
// Connections that end, or are closed waiting, are counted and summed up in appliance.log once
// a minute, never a line each.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dm/inc/dm_msg.h"
#include "dm/inc/xcomm.h"
#include "lib_trelmoor_c/server_admission.h"
#include "tools/appliance/config.h"
#include "tools/appliance/service_loop.h"
#include "tools/appliance/reply_window.h"
#include "tools/appliance/request_journal.h"

namespace appliance {

class ApplianceServices;

// One logged request.
struct DmRequestRecord {
    uint64_t sequence;      // from 1, in arrival order
    uint64_t connection;    // the connection's number, from 1
    int cmd;
    uint16_t fh;
    uint16_t id;
    uint64_t off;
    uint32_t length;        // a read's or write's data length
    int32_t status;         // the reply's status
    std::string name;       // the file or attribute name a request carries
    std::string outcome;    // "ok", "fault:<action>", "bad", "unacknowledged"
    bool tls;
    dm_sess_attrs_t attrs;  // a configuration request's body
};

class DmService {
public:
    DmService(ApplianceServices &appliance, const Config &config);
    ~DmService();
    DmService(const DmService &) = delete;
    DmService &operator=(const DmService &) = delete;

    // Serves on "<dm_port>@<address>" with `slots` connection slots (tools/appliance/open_files.h,
    // at least kDataMoverConnections + 1) and at most `waiting` connections waiting for one;
    // nothing when dm_port is 0. Throws std::runtime_error when the endpoint cannot be set up.
    void start(const std::string &address, int slots, uint32_t waiting);
    void stop();
    bool serving() const { return thread_.joinable(); }
    // The directory the files live in, <dir>/dm.
    const std::string &root() const { return root_; }

    void add_fault(const DmFault &fault);
    void clear_faults();
    // The requests logged: once kRequestsKept have come, the more recent ones only (at least
    // half that many).
    std::vector<DmRequestRecord> requests() const;
    size_t open_connections() const { return open_.load(); }
    // Connections accepted while every slot was taken, waiting for one.
    size_t waiting_connections() const { return waiting_count_.load(); }
    size_t open_files() const;

private:
    struct OpenFile {
        int fd;
        std::string path;
        xcomm_fd_t *conn;
    };
    struct Call;
    struct Command;
    // What the service knows of one connection.
    struct Peer {
        uint64_t number = 0;
        uint64_t accepted_ms = 0;   // monotonic
        uint64_t request_ms = 0;    // its last request; 0: none yet
    };

    void serve();
    // A connection kept waiting for a slot.
    struct Waiting {
        int sock;
        sockaddr_in local;
        sockaddr_in remote;
    };

    // The connections in slots, with their standing.
    std::vector<PlaceHolder> place_holders();
    // Closes the connections that have sent no request within the limit, and, while more are
    // open than there are places, an idle one of the address holding the most idle ones.
    void close_idle();
    // Gives waiting connections the slots that are free, or that idle holders give up for them.
    void admit_waiting();
    // A waiting connection that ends before it had a slot, given up for a newer one or not.
    void end_waiting(size_t at, bool given_up);
    void log_tally(bool now);
    // Decodes a request's header, applies a fault that matches it, and has its command's
    // handler (command_of) answer it.
    void handle(xcomm_msg_t *msg);
    static const Command &command_of(int cmd);
    xcomm_msg_t *on_config(Call &c);
    xcomm_msg_t *on_open(Call &c);
    xcomm_msg_t *on_close(Call &c);
    xcomm_msg_t *on_read(Call &c);
    xcomm_msg_t *on_write(Call &c);
    xcomm_msg_t *on_delete(Call &c);
    xcomm_msg_t *on_sync(Call &c);
    xcomm_msg_t *on_xattr(Call &c);
    xcomm_msg_t *on_unsupported(Call &c);
    xcomm_msg_t *on_unknown(Call &c);
    void record(DmRequestRecord record);
    void send_reply(xcomm_msg_t *request, xcomm_msg_t *reply);
    void send_request(xcomm_fd_t *fd, int cmd);
    void drop(xcomm_fd_t *fd);
    // The most a read or write moves: the page size answered to the configuration request, at
    // least the client's own.
    uint32_t largest_io() const;
    int32_t resolve(const std::string &name, std::string &host_path, bool make_parents) const;
    OpenFile *file_of(uint16_t fh, xcomm_fd_t *conn);
    void close_files_of(xcomm_fd_t *conn);

    int32_t do_open(xcomm_fd_t *conn, const std::string &name, uint32_t flags, uint16_t &fh, uint64_t &size);
    int32_t do_close(xcomm_fd_t *conn, uint16_t fh);
    int32_t do_xattr(xcomm_fd_t *conn, const dm_msg_hdr_t &hdr, const uint8_t *body, size_t length, bool set,
                     uint32_t capacity, std::string &name, std::string &value);

    static int on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
    static int on_no_slot(xcomm_endp_t *endp, int sock, const sockaddr_in *local, const sockaddr_in *remote);
    static void on_conn_error(xcomm_endp_t *endp, xcomm_fd_t *fd, int reason);

    ApplianceServices &appliance_;
    Config config_;
    std::string root_;
    xcomm_ctx_t ctx_{};
    xcomm_endp_t endp_{};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> open_{0};
    // The serving thread's own: connections, open files and attributes.
    std::map<xcomm_fd_t *, Peer> connections_;
    uint64_t next_connection_ = 1;
    std::map<uint16_t, OpenFile> files_;
    uint16_t next_fh_ = 1;
    std::map<std::string, std::map<std::string, std::string>> attributes_;
    RequestJournal<DmFault, DmRequestRecord> journal_;
    std::atomic<size_t> open_files_{0};   // the size of files_, for other threads
    int slots_ = 0;
    AdmissionLine<Waiting> waiting_;
    uint32_t waiting_max_ = 0;
    std::atomic<size_t> waiting_count_{0};   // the size of waiting_, for other threads
    GivenUp given_up_;
    ReplyWindow replies_{0, 0};
    uint64_t idle_limit_ms_;
    FailedPolls failed_polls_;
    // What connections did: one summary line a minute, not a line each.
    trm::UnauthenticatedTally tally_{"Data-mover connections (the service has no login)"};
};

}  // namespace appliance
