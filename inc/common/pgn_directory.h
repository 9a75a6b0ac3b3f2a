// inc/common/pgn_directory.h: an open directory on the appliance. It fetches entries
// from the server ten at a time (MI_READDIR), keeps the last batch as a cache and hands
// out one entry per read with its attributes. After the connection is lost it reconnects
// the context and reopens itself on the new session.
//
// Results are 0 or a positive errno value. A name handed out by read stays valid until
// the next operation on the same handle. Lock order: the handle's mutex, then the
// context's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "inc/common/mi_xdr.h"

namespace pgn {

class Context;
class MISession;

// The platform's attributes of an entry, copied field by field.
void mi_stat_to_stat(const mi_stat &in, struct stat *out);

class directory_handle {
public:
    // Entries asked for per MI_READDIR: what fits into one 4096-byte request's reply.
    static constexpr uint32_t batch_size = 4096 / 367 - 1;
    // A server that answers "beyond the end" (status 6) makes the handle start again from
    // offset 0, at most this many times per open and never for a request at offset 0.
    static constexpr unsigned max_end_restarts = 3;

    // A closed handle on `path` (below the share). The context must outlive it.
    directory_handle(Context *context, const std::string &path);
    ~directory_handle();   // closes the handle if it is open
    directory_handle(const directory_handle &) = delete;
    directory_handle &operator=(const directory_handle &) = delete;

    int open();
    // The next entry: *name (null at the end of the directory, with *next_offset 0),
    // *attributes when not null, *next_offset the new offset. Requires an open handle.
    int read(const char **name, struct stat *attributes, uint64_t *next_offset);
    int close();
    int close_locked();   // the mutex already held; requires an open handle
    void seek(uint64_t offset);
    std::string get_path();
    void set_path(const std::string &path);   // the next read reopens

    Context *context;
    std::string path;
    bool reopen_needed = false;
    uint64_t handle = 0;                     // the server's handle; 0 while closed
    std::shared_ptr<MISession> session;      // empty while closed
    uint64_t offset = 0;                     // index of the next entry to hand out
    struct {
        uint32_t code;
        mi_readdir_req request;
        mi_readdir_rsp reply;
    } readdir{};
    bool cache_valid = false;                // reply holds entries from request.offset on
    std::mutex mutex;

private:
    int open_locked();
    int reopen_locked();
    int fetch(const char **name, struct stat *attributes, uint64_t *next_offset);
    int deliver(uint32_t index, const char **name, struct stat *attributes, uint64_t *next_offset);
    void release_reply();

    unsigned end_restarts_ = 0;
};

}  // namespace pgn
